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
// Login and logout take the same: a range of two full addresses is 31
// characters, so whatever a login installs its logout can take back.
constexpr size_t kNameLimit = 63;
constexpr size_t kMacLimit = 63;
constexpr size_t kIpLimit = 31;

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

// The address grammar: a dotted quad (octets 0-255 without leading zeros,
// which iptables would read as octal), a range of two joined by '-' (the
// first not above the second), or
// absent ("" or exactly "-t").
bool IpTextOk(const std::string& ip);
// The MAC's characters: only hexadecimal digits and ':', or absent ("" or
// exactly "-t").
bool MacTextOk(const std::string& mac);

// The refusal of parsed arguments, or nullptr when they are taken: no name
// gives kNoUserName; a name starting with '-' (it would reach the outside
// programs as an option), an address or MAC breaking its rule, or a value
// longer than its limit gives kUserUsage.
const char* RefuseUserArgs(const UserArgs& user);

// The refusal of the address and MAC that the rules keep after the MAC lock
// step, or nullptr: neither an address nor a MAC (the rules would match
// every host), or a MAC that is not six groups of one or two hex digits
// joined by ':' (what iptables takes), gives kUserUsage.
const char* RefuseKeptTargets(const UserArgs& user);

// Which command the front part serves.
enum class UserCommand { kLogin, kLogout };

// The MAC lock step for lock result `lock` (get_ipLockmac): 3 (on) refuses
// a missing IP or MAC with kMacLockUsage (returned); 4 (off) replaces the
// MAC by "-t" when IP and MAC are both present; 2 (no such account)
// changes nothing. nullptr when the arguments are taken.
const char* ApplyMacLock(int lock, UserArgs* user);

// The front part that login and logout share: parse, trace the values,
// refuse, look up and apply the MAC lock, trace the values again. Returns
// false with *reply set to the refusal; true with *user filled. Throws
// Exception as get_ipLockmac does, and RefusedValue when the account's MAC
// lock flag is refused (get_ipLockmac).
bool PrepareUserArgs(const std::vector<std::string>& args, UserCommand command,
                     UserArgs* user, std::string* reply);

#endif  // TARVEX_COMMANDS_USER_ARGS_H_
