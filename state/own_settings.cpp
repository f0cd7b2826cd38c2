/*
 * Turns the raw text of each setting into a checked OwnSettings, asking value_of for one key at a
 * time. LOCK_WAIT is judged first, then the on/off switches in table order. The first bad value
 * ends the parse with the message that Bad builds, so one call reports one fault at most.
 */
#include "state/own_settings.h"

#include <cstdlib>

namespace txstate {

namespace {

constexpr int kMaxLockWait = 3600;

Status Bad(const std::string& key, const std::string& value,
           const std::string& takes) {
  return Status::Error(std::string(kOwnSettingsFile) + ": " + key + "=" +
                       value + ": " + key + " takes " + takes +
                       "; mend the file (txhost check lists every key)");
}

// "on" or "off"; empty (or absent) keeps `*flag` at its default.
Status ParseSwitch(const std::string& key, const std::string& value,
                   bool* flag) {
  if (value.empty()) return Status();
  // The match is exact, so "ON" or "1" is refused and `*flag` stays as it was.
  if (value == "on" || value == "off") {
    *flag = value == "on";
    return Status();
  }
  return Bad(key, value, "on or off");
}

}  // namespace

const std::vector<std::string>& OwnSettingsKeys() {
  static const std::vector<std::string> kKeys = {
      "LOCK_WAIT", "USER_CHAINS", "STATIC_SWAP", "CUT_CONNECTIONS", "SYSLOG"};
  return kKeys;
}

StatusOr<OwnSettings> ParseOwnSettings(
    const std::function<std::string(const std::string& key)>& value_of) {
  OwnSettings s;
  const std::string wait = value_of("LOCK_WAIT");
  if (!wait.empty()) {
    // The length limit comes before atoi so that the conversion cannot overflow: "99999999999"
    // becomes -1 unconverted, as do "-1" and "1.5" for their other characters. "3601" passes here
    // and fails the range check below.
    bool digits = wait.size() <= 4 &&
                  wait.find_first_not_of("0123456789") == std::string::npos;
    int seconds = digits ? std::atoi(wait.c_str()) : -1;
    if (seconds < 0 || seconds > kMaxLockWait) {
      return Bad("LOCK_WAIT", wait, "a number of seconds from 0 to 3600");
    }
    s.lock_wait = seconds;
  }
  // Nothing ties this table to OwnSettingsKeys(), so a new switch needs an entry in both.
  struct {
    const char* key;
    bool* flag;
  } switches[] = {{"USER_CHAINS", &s.user_chains},
                  {"STATIC_SWAP", &s.static_swap},
                  {"CUT_CONNECTIONS", &s.cut_connections},
                  {"SYSLOG", &s.syslog}};
  for (const auto& sw : switches) {
    Status st = ParseSwitch(sw.key, value_of(sw.key), sw.flag);
    if (!st.ok()) return st;
  }
  return s;
}

}  // namespace txstate
