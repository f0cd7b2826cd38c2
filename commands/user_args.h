// The arguments of the user login and logout commands: "-u" user name, "-p"
// user IP, "-m" user MAC, parsed, checked and put through the MAC lock of
// the user's account by one shared front part.
#ifndef TARVEX_COMMANDS_USER_ARGS_H_
#define TARVEX_COMMANDS_USER_ARGS_H_

#include <string>
#include <vector>

#include "plugin/absent.h"

// Replies of the shared front part.
extern const char kUserUsage[];     // wrong count, bad or over-long value
extern const char kNoUserName[];    // "-u" missing or without a value
extern const char kMacLockUsage[];  // MAC lock on, IP or MAC missing

// Longest values the commands take (the rest is refused with kUserUsage).
constexpr size_t kNameLimit = 63;
constexpr size_t kMacLimit = 63;
constexpr size_t kLoginIpLimit = 63;
constexpr size_t kLogoutIpLimit = 31;

// Whether the argument count is one the commands take (4 to 6).
bool UserArgCountOk(const std::vector<std::string>& args);

struct UserArgs {
  std::string name;  // "" when "-u" is missing or has no value
  std::string ip;    // "" when "-p" is missing, "-t" when it has no value
  std::string mac;   // "" when "-m" is missing, "-t" when it has no value
};

// Walks `args`: a flag takes the next argument as its value unless that is
// missing or one of the other two flags (the walk then stays on it). Later
// occurrences replace earlier ones; other arguments are passed over.
UserArgs ParseUserArgs(const std::vector<std::string>& args);

// Character rules: the IP only decimal digits, '.' and '-'; the MAC only
// hexadecimal digits and ':'; either may be exactly the absent marker.
bool IpTextOk(const std::string& ip);
bool MacTextOk(const std::string& mac);

// The refusal of parsed arguments, or nullptr when they are taken: no name
// gives kNoUserName; a value breaking its character rule or longer than its
// limit (name, MAC 63; IP `ip_limit`) gives kUserUsage.
const char* RefuseUserArgs(const UserArgs& user, size_t ip_limit);

// The MAC lock step for lock result `lock` (get_ipLockmac): 3 (on) refuses
// a missing IP or MAC with kMacLockUsage (returned); 4 (off) replaces the
// MAC by "-t" when IP and MAC are both present; other results change
// nothing. nullptr when the arguments are taken.
const char* ApplyMacLock(int lock, UserArgs* user);

// The front part that login and logout share: parse, trace the values,
// refuse, look up and apply the MAC lock, trace the values again. Returns
// false with *reply set to the refusal; true with *user filled.
bool PrepareUserArgs(const std::vector<std::string>& args, size_t ip_limit,
                     UserArgs* user, std::string* reply);

#endif  // TARVEX_COMMANDS_USER_ARGS_H_
