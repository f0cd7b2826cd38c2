// txhost's part in the plug-in's own state: its settings file, its
// journals in txhost check, and the journals of an earlier boot that
// txhost setup-chains takes back.
#ifndef TARVEX_TXHOST_OWN_STATE_H_
#define TARVEX_TXHOST_OWN_STATE_H_

#include <string>
#include <vector>

#include "plugin/status.h"
#include "state/journal.h"
#include "state/own_settings.h"
#include "txhost/report.h"

namespace txops {

// The file names in the journal folder, sorted, but for the markers of
// replaced sessions and files being written (".tmp"); none when there is no
// folder.
std::vector<std::string> JournalNames();

// The name of the lock that guards the journal `name` holding `j`: the
// static filter's, the marks', or the user session's address lock.
std::string LockOf(const std::string& name, const txstate::Journal& j);

// The plug-in's own settings (txstate::kOwnSettingsFile under TARVEX_ROOT),
// read as the plug-in reads them: a missing file gives every default; a bad
// value fails with the reason txstate::ParseOwnSettings gives.
::StatusOr<txstate::OwnSettings> ReadOwnSettings();

// LOCK_WAIT of the plug-in's own settings file: its default when the file
// is absent or holds a value the plug-in refuses (txhost check says so).
int OwnLockWait();

// txhost check: ok when the plug-in's own settings file is absent; FAIL,
// naming the key, on an unknown key or a value its grammar refuses.
void CheckOwnSettings(Report* report);

// txhost check: every journal, ok when of this boot and readable; WARN for
// one of an earlier boot (setup-chains takes it back) or one written ahead
// of a commit that never ended; FAIL for one the plug-in refuses.
void CheckJournals(Report* report);

// For every journal of an earlier boot: under its subject's lock, deletes
// its lines where they are present (absent is done), then removes it.
// Prints what it did; 0, or 1 when one could not be taken back whole (it
// is kept then, naming what is left).
int TakeBackEarlierBootJournals();

}  // namespace txops

#endif  // TARVEX_TXHOST_OWN_STATE_H_
