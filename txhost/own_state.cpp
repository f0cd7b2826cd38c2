/*
 * Reads the plug-in's own settings and its journals, reports on their condition, and takes back
 * the rules of journals left by an earlier boot. JournalNames supplies the file names to both
 * CheckJournals and TakeBackEarlierBootJournals, which compare each journal's boot with the
 * current BootId. The first only reports; the second changes rules and removes files, under the
 * lock that LockOf names and with the wait that OwnLockWait reads from the settings.
 */
#include "txhost/own_state.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/configvar.h"
#include "host/dry_run.h"
#include "host/ipbatch.h"
#include "host/tarvex_root.h"
#include "lines/inverse.h"
#include "state/boot_id.h"
#include "state/journal.h"
#include "state/locks.h"
#include "state/own_settings.h"
#include "tarvexd/settings_parse.h"

namespace txops {

namespace {

using Values = std::map<std::string, std::string, ConfigVAR::ltstr>;

// The pairs of the plug-in's own settings file; false when it is absent.
bool ReadOwnSettingsFile(Values* values) {
  std::ifstream in(TarvexPath(txstate::kOwnSettingsFile));
  if (!in) return false;
  tarvexd::ParseSettings(in, "=", values);
  return true;
}

StatusOr<txstate::OwnSettings> ParseValues(const Values& values) {
  // A key missing from the file is passed on as an empty string, so the parser cannot tell it from
  // a key with an empty value.
  return txstate::ParseOwnSettings([&](const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  });
}

// The journal files' names in the journal folder, sorted; temporary files
// left out.
void CollectOutcome(void* context, int outcome, const char* line,
                    const char* /*message*/) {
  // The context is the outcomes vector that TakeBackEarlierBootJournals passes to the commit. A
  // null line is stored as "", because a std::string must not be built from a null pointer.
  static_cast<std::vector<std::pair<int, std::string>>*>(context)->push_back(
      {outcome, line != nullptr ? line : ""});
}

}  // namespace

std::vector<std::string> JournalNames() {
  std::vector<std::string> names;
  const std::string dir = txstate::JournalDir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  // A folder that cannot be opened gives an empty list, so the callers have nothing to do and
  // report no failure.
  if (!d) return names;
  while (dirent* entry = readdir(d.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.rfind("replaced_", 0) == 0) {
      continue;
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      continue;
    }
    names.push_back(name);
  }
  // readdir gives no fixed order; sorting makes reports and take-backs run in the same order each
  // time.
  std::sort(names.begin(), names.end());
  return names;
}

// The static and marks journals are locked under their own names. For others the lock comes from
// the address and MAC inside the journal, not from the file name, so the journal must be read
// first.
std::string LockOf(const std::string& name, const txstate::Journal& j) {
  if (name == txstate::kStaticJournal || name == txstate::kMarksJournal) {
    return name;
  }
  return txstate::AddressLockName(txstate::UserKey(j.address, j.mac));
}

::StatusOr<txstate::OwnSettings> ReadOwnSettings() {
  Values values;
  // Without a file the defaults are returned as a success, not as an error.
  if (!ReadOwnSettingsFile(&values)) return txstate::OwnSettings();
  return ParseValues(values);
}

int OwnLockWait() {
  StatusOr<txstate::OwnSettings> s = ReadOwnSettings();
  // Settings that do not parse still give a usable wait, the default one; CheckOwnSettings is
  // where the parse error is reported.
  return s.ok() ? s->lock_wait : txstate::OwnSettings().lock_wait;
}

void CheckOwnSettings(Report* report) {
  const std::string path = TarvexPath(txstate::kOwnSettingsFile);
  const std::string check = "settings " + path;
  Values values;
  if (!ReadOwnSettingsFile(&values)) {
    report->Ok(check, "absent: every key at its default");
    return;
  }
  const std::vector<std::string>& keys = txstate::OwnSettingsKeys();
  // ParseValues looks values up by key and cannot notice extra ones, so unknown keys are searched
  // for here. The first one found ends the check.
  for (const auto& [key, value] : values) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      std::string known;
      for (const std::string& k : keys)
        known += (known.empty() ? "" : ", ") + k;
      report->Fail(check, "unknown key " + key + ": the file takes " + known +
                              " (see txhost(1))");
      return;
    }
  }
  StatusOr<txstate::OwnSettings> s = ParseValues(values);
  if (!s.ok()) {
    report->Fail(check, s.reason());
    return;
  }
  report->Ok(check, "LOCK_WAIT=" + std::to_string(s->lock_wait));
}

void CheckJournals(Report* report) {
  for (const std::string& name : JournalNames()) {
    const std::string path = txstate::JournalDir() + "/" + name;
    const std::string check = "journal " + path;
    StatusOr<std::optional<txstate::Journal>> read =
        txstate::ReadJournalFile(path);
    if (!read.ok()) {
      report->Fail(check, read.reason());
      continue;
    }
    if (!read->has_value()) continue;
    const txstate::Journal& j = **read;
    // The boot is tested before confirmed, so an unconfirmed journal of an earlier boot gets the
    // advice about setup-chains and not the one about the next command.
    if (j.boot != txstate::BootId()) {
      report->Warn(check,
                   "from an earlier boot (" + std::to_string(j.lines.size()) +
                       " line(s)): run txhost setup-chains, which takes its "
                       "rules back where present, after any service that "
                       "restores saved rules");
    } else if (!j.confirmed) {
      report->Warn(check,
                   "written ahead of a commit that did not end: the next "
                   "command for it takes back every line it lists");
    } else {
      report->Ok(check, std::to_string(j.lines.size()) + " line(s)");
    }
  }
}

// Goes on to the next journal after a failure, so one that is stuck does not hold up the others;
// the result is 1 if a failure was counted.
int TakeBackEarlierBootJournals() {
  int failures = 0;
  for (const std::string& name : JournalNames()) {
    const std::string path = txstate::JournalDir() + "/" + name;
    StatusOr<std::optional<txstate::Journal>> read =
        txstate::ReadJournalFile(path);
    if (!read.ok()) {
      std::fprintf(stderr, "txhost setup-chains: skipped %s\n",
                   read.reason().c_str());
      continue;
    }
    if (!read->has_value() || (*read)->boot == txstate::BootId()) continue;
    // Declared inside the loop, so each journal has its own lock object, which lives until that
    // journal's file has been dealt with.
    txstate::StateLock lock;
    if (!TarvexDryRun()) {
      ::Status locked = lock.Acquire(LockOf(name, **read), OwnLockWait());
      if (!locked.ok()) {
        std::fprintf(stderr, "txhost setup-chains: %s\n",
                     locked.reason().c_str());
        ++failures;
        continue;
      }
      // Read again under the lock: a command may have taken it meanwhile.
      read = txstate::ReadJournalFile(path);
      // The second read replaces the first. If the journal has gone or now carries the current
      // boot, its rules are no longer ours to take back.
      if (!read.ok() || !read->has_value() ||
          (*read)->boot == txstate::BootId()) {
        continue;
      }
    }
    const txstate::Journal& j = **read;
    for (const std::string& line : j.lines) {
      // A line that has no inverse is handed over as it stands.
      ipbatch(txlines::InverseLine(line).value_or(line));
    }
    std::vector<std::pair<int, std::string>> outcomes;
    ipbatch_commit_checked(IPBATCH_BEST_EFFORT, CollectOutcome, &outcomes);
    int removed = 0;
    int refused = 0;
    for (const auto& [outcome, line] : outcomes) {
      // Each comparison adds 0 or 1. An outcome that is neither applied nor refused raises neither
      // count.
      removed += outcome == IPBATCH_APPLIED;
      refused += outcome == IPBATCH_REFUSED;
    }
    // The journal is the record of which rules remain, so it is kept while any were refused, and
    // its file is removed only after the commit.
    if (refused > 0) {
      std::fprintf(stderr,
                   "txhost setup-chains: %s is of an earlier boot and %d of "
                   "its rules could not be taken back (see above); it is "
                   "kept: run txhost setup-chains again, or txhost purge\n",
                   path.c_str(), refused);
      ++failures;
      continue;
    }
    // A dry run stops here, before the file is removed, and it has taken no lock.
    if (TarvexDryRun()) {
      std::printf("setup-chains: would take back %s (of an earlier boot)\n",
                  path.c_str());
      continue;
    }
    ::Status gone = txstate::RemoveJournalFile(path);
    if (!gone.ok()) {
      std::fprintf(stderr, "txhost setup-chains: %s\n", gone.reason().c_str());
      ++failures;
      continue;
    }
    // With no refusals left, lines not applied count as absent: 5 lines with 3 applied print 3
    // removed and 2 already absent.
    std::printf(
        "setup-chains: took back %s (of an earlier boot): %d rule(s) "
        "removed, %zu already absent\n",
        path.c_str(), removed, j.lines.size() - size_t(removed));
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace txops
