// The plug-in's own settings file, /var/tarvex/sysrulesloader/settings:
// KEY=VALUE lines, read once per command. A missing file means every
// default. The grammar is here, apart from reading, so that the plug-in
// (through the host's ConfigVAR) and txhost check (which also finds
// unknown keys) judge a value alike.
#ifndef TARVEX_STATE_OWN_SETTINGS_H_
#define TARVEX_STATE_OWN_SETTINGS_H_

#include <functional>
#include <string>
#include <vector>

#include "plugin/status.h"

namespace txstate {

inline constexpr char kOwnSettingsFile[] = "/var/tarvex/sysrulesloader/settings";

struct OwnSettings {
  int lock_wait = 30;            // LOCK_WAIT: seconds to wait for a lock
  bool user_chains = false;      // USER_CHAINS: a chain per session
  bool static_swap = false;      // STATIC_SWAP: the static filter swapped
  bool cut_connections = false;  // CUT_CONNECTIONS: a logout ends them
  bool syslog = true;            // SYSLOG: one line per command
};

// Every key the file may hold, in the order the documentation gives them.
const std::vector<std::string>& OwnSettingsKeys();

// The settings from `value_of(KEY)` (the key's value, "" when it is absent),
// each missing key at its default. A failure names the file, the key and
// its value, and what the key takes ("LOCK_WAIT=abc: ..."); the settings are
// then not to be used.
StatusOr<OwnSettings> ParseOwnSettings(
    const std::function<std::string(const std::string& key)>& value_of);

}  // namespace txstate

#endif  // TARVEX_STATE_OWN_SETTINGS_H_
