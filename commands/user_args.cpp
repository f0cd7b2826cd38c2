/*
 * Turns the arguments of a user login or logout into checked values. PrepareUserArgs drives the
 * rest: it parses, refuses malformed values, applies the account's MAC lock, and then judges what
 * the lock left. Each check returns one of the shared reply texts or nullptr to go on, and the
 * first refusal ends the chain. A value counts as absent both as "" (no flag) and as kAbsent (a
 * flag without a value).
 */
#include "commands/user_args.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "commands/command_log.h"
#include "db/user_lookups.h"
#include "plugin/exception.h"
#include "plugin/log.h"
#include "proxy/proxies.h"
#include "state/mac_key.h"
#include "values/value_checks.h"

const char kUserUsage[] =
    "usage: loaduserrules -u user_name -p user_ip -m user_mac";
const char kNoUserName[] = "usage: -u user_name is not null!";
const char kMacLockUsage[] = "usage: ip lock mac ,ip and mac is not null!";

bool UserArgCountOk(const std::vector<std::string>& args) {
  return args.size() >= 4 && args.size() <= 6;
}

namespace {

// At args[*pos] == flag: the value after it, or `absent` when there is none
// or it is one of `others` (the position then stays on that flag).
void TakeValue(const std::vector<std::string>& args, size_t* pos,
               const char* flag, const char* other1, const char* other2,
               const char* absent, std::string* value) {
  // The position is shared with the caller's other calls, so a flag found in place of a value can
  // still be handled by a later call in the same pass.
  if (*pos >= args.size() || args[*pos] != flag) return;
  ++*pos;
  if (*pos >= args.size() || args[*pos] == other1 || args[*pos] == other2) {
    *value = absent;
    return;
  }
  *value = args[*pos];
}

bool Present(const std::string& value) {
  return !value.empty() && value != kAbsent;
}

}  // namespace

UserArgs ParseUserArgs(const std::vector<std::string>& args) {
  UserArgs user;
  for (size_t pos = 0; pos < args.size(); ++pos) {
    TakeValue(args, &pos, "-u", "-p", "-m", "", &user.name);
    TakeValue(args, &pos, "-p", "-u", "-m", kAbsent, &user.ip);
    TakeValue(args, &pos, "-m", "-u", "-p", kAbsent, &user.mac);
  }
  return user;
}

namespace {

// The value of dotted quad `quad` (IsDottedQuad holds).
uint32_t QuadValue(std::string_view quad) {
  uint32_t value = 0;
  uint32_t octet = 0;
  for (char c : quad) {
    if (c == '.') {
      value = value << 8 | octet;
      octet = 0;
    } else {
      octet = octet * 10 + uint32_t(c - '0');
    }
  }
  return value << 8 | octet;
}

}  // namespace

bool IpTextOk(const std::string& ip) {
  if (ip.empty() || ip == kAbsent) return true;
  // Splits at the first dash; a second one lands in the last half, where IsDottedQuad refuses it.
  size_t dash = ip.find('-');
  if (dash == std::string::npos) return IsDottedQuad(ip);
  const std::string_view first = std::string_view(ip).substr(0, dash);
  const std::string_view last = std::string_view(ip).substr(dash + 1);
  // A reversed range would match no host at all.
  return IsDottedQuad(first) && IsDottedQuad(last) &&
         QuadValue(first) <= QuadValue(last);
}

bool MacTextOk(const std::string& mac) {
  if (mac == kAbsent) return true;
  for (char c : mac) {
    // The cast matters because isxdigit is undefined for negative char values. An empty MAC skips
    // the loop and passes.
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') return false;
  }
  return true;
}

const char* RefuseUserArgs(const UserArgs& user) {
  // Tested first so that name[0] below has a character to read.
  if (user.name.empty()) return kNoUserName;
  if (user.name[0] == '-' || user.name.size() > kNameLimit ||
      user.ip.size() > kIpLimit || user.mac.size() > kMacLimit ||
      !IpTextOk(user.ip) || !MacTextOk(user.mac)) {
    return kUserUsage;
  }
  return nullptr;
}

const char* RefuseKeptTargets(const UserArgs& user) {
  if (!Present(user.ip) && !Present(user.mac)) return kUserUsage;
  // Stricter than MacTextOk, which lets "aa:bb" through.
  if (Present(user.mac) && !txstate::NormalisedMac(user.mac)) return kUserUsage;
  return nullptr;
}

const char* ApplyMacLock(int lock, UserArgs* user) {
  if (lock == 3 && (!Present(user->ip) || !Present(user->mac))) {
    return kMacLockUsage;
  }
  // Without an address the MAC stays, as it is then the only thing the rules could match.
  if (lock == 4 && Present(user->ip) && Present(user->mac)) user->mac = kAbsent;
  return nullptr;
}

bool PrepareUserArgs(const std::vector<std::string>& args,
                     UserCommand /*command*/, UserArgs* user,
                     std::string* reply) {
  *user = ParseUserArgs(args);
  // Noted before any check, so the log line of a refused command still names its subject.
  NoteCommandSubject(user->name, user->ip, user->mac);
  std::printf("user_name_1  %s\nuser_ip_1   %s\nuser_mac_1   %s\n",
              user->name.c_str(), user->ip.c_str(), user->mac.c_str());
  const char* refusal = RefuseUserArgs(*user);
  // The MAC lock's own reply comes first, as the login orders its steps;
  // only then are the address and MAC that the rules keep judged.
  if (refusal == nullptr)
    refusal = ApplyMacLock(get_ipLockmac(user->name), user);
  if (refusal == nullptr) refusal = RefuseKeptTargets(*user);
  if (refusal != nullptr) {
    *reply = refusal;
    return false;
  }
  std::printf("\nuser_name_2=%s\nuser_ip_2=%s\nuser_mac_2=%s\n",
              user->name.c_str(), user->ip.c_str(), user->mac.c_str());
  return true;
}
