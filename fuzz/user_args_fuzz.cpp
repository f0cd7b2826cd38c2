// The arguments of the user login and logout commands: the -u/-p/-m walk,
// the address grammar, the character rules and limits of name, IP and MAC,
// and the MAC lock.
//
// Input: the arguments, one per line.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/user_args.h"
#include "fuzz/fuzz_check.h"

namespace {

using Args = std::vector<std::string>;

bool IsFlag(const std::string& arg) {
  return arg == "-u" || arg == "-p" || arg == "-m";
}

// Whether `value` can have come from `args` as the value of `flag`: it
// follows that flag and is not one of the other two flags.
bool FollowsFlag(const Args& args, const std::string& flag,
                 const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && args[i + 1] == value &&
        (!IsFlag(value) || value == flag)) {
      return true;
    }
  }
  return false;
}

bool OnlyChars(const std::string& text, bool (*ok)(unsigned char)) {
  return std::all_of(text.begin(), text.end(), [ok](char c) {
    return ok(static_cast<unsigned char>(c));
  });
}
bool MacChar(unsigned char c) { return std::isxdigit(c) || c == ':'; }

// An address as iptables reads it the same as an administrator does: four
// octets that print back as they were written (so no leading zeros, which
// iptables reads as octal), each 0-255. Written apart from the code under
// test, with sscanf/snprintf.
// *value gets the address as one number.
bool SameQuad(const std::string& text, uint64_t* value = nullptr) {
  unsigned a, b, c, d;
  char end;
  if (text.size() > 15 || std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b,
                                      &c, &d, &end) != 4) {
    return false;
  }
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  char back[16];
  std::snprintf(back, sizeof back, "%u.%u.%u.%u", a, b, c, d);
  if (value != nullptr) *value = ((uint64_t(a) * 256 + b) * 256 + c) * 256 + d;
  return text == back;
}

// A range matches some host: its first address is not above its last.
bool GoodIp(const std::string& ip) {
  if (ip.empty() || ip == kAbsent) return true;
  size_t dash = ip.find('-');
  if (dash == std::string::npos) return SameQuad(ip);
  uint64_t first = 0, last = 0;
  return SameQuad(ip.substr(0, dash), &first) &&
         SameQuad(ip.substr(dash + 1), &last) && first <= last;
}

bool Present(const std::string& v) { return !v.empty() && v != kAbsent; }

// The rules that every accepted name, IP and MAC keeps.
void CheckAcceptable(const UserArgs& user) {
  FUZZ_CHECK(!user.name.empty() && user.name.size() <= kNameLimit);
  FUZZ_CHECK(user.name[0] != '-');
  FUZZ_CHECK(user.ip.size() <= kIpLimit && user.mac.size() <= kMacLimit);
  FUZZ_CHECK(GoodIp(user.ip));
  FUZZ_CHECK(user.mac == kAbsent || OnlyChars(user.mac, MacChar));
}

void CheckParse(const Args& args) {
  const UserArgs user = ParseUserArgs(args);
  // Every value is taken from the arguments, as the value of its own flag,
  // or is the empty text / the absent marker.
  FUZZ_CHECK(user.name.empty() || FollowsFlag(args, "-u", user.name));
  FUZZ_CHECK(user.ip.empty() || user.ip == kAbsent ||
             FollowsFlag(args, "-p", user.ip));
  FUZZ_CHECK(user.mac.empty() || user.mac == kAbsent ||
             FollowsFlag(args, "-m", user.mac));
  // A value whose flag is missing altogether is empty.
  auto has = [&args](const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  if (!has("-u")) FUZZ_CHECK(user.name.empty());
  if (!has("-p")) FUZZ_CHECK(user.ip.empty());
  if (!has("-m")) FUZZ_CHECK(user.mac.empty());

  // One rule for login and logout.
  const char* refusal = RefuseUserArgs(user);
  FUZZ_CHECK((refusal == kNoUserName) == user.name.empty());
  const bool acceptable = !user.name.empty() && user.name[0] != '-' &&
                          user.name.size() <= kNameLimit &&
                          user.mac.size() <= kMacLimit && GoodIp(user.ip) &&
                          (user.mac == kAbsent || OnlyChars(user.mac, MacChar));
  FUZZ_CHECK((refusal == nullptr) == acceptable);
  FUZZ_CHECK(refusal == nullptr || refusal == kNoUserName ||
             refusal == kUserUsage);
  if (refusal != nullptr) return;
  CheckAcceptable(user);

  // The MAC lock: on (3), a missing IP or MAC is refused; off (4), a MAC
  // beside an IP is dropped; nothing else changes.
  const bool both = Present(user.ip) && Present(user.mac);
  for (int lock : {2, 3, 4, 0, 5}) {
    UserArgs locked = user;
    const char* lock_refusal = ApplyMacLock(lock, &locked);
    FUZZ_CHECK(lock_refusal ==
               ((lock == 3 && !both) ? kMacLockUsage : nullptr));
    FUZZ_CHECK(locked.name == user.name && locked.ip == user.ip);
    FUZZ_CHECK(locked.mac ==
               ((lock == 4 && both) ? std::string(kAbsent) : user.mac));
    if (lock_refusal == nullptr) CheckAcceptable(locked);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Args args = fuzz::SplitAll(input, '\n');
  if (args.size() > 12) args.resize(12);

  FUZZ_CHECK(UserArgCountOk(args) == (args.size() >= 4 && args.size() <= 6));
  CheckParse(args);

  // The three pairs in any order give the same values, when no value is a
  // flag.
  if (args.size() >= 3 && !IsFlag(args[0]) && !IsFlag(args[1]) &&
      !IsFlag(args[2])) {
    const char* flags[] = {"-u", "-p", "-m"};
    int order[] = {0, 1, 2};
    do {
      Args pairs;
      for (int k : order) {
        pairs.push_back(flags[k]);
        pairs.push_back(args[k]);
      }
      const UserArgs user = ParseUserArgs(pairs);
      FUZZ_CHECK(user.name == args[0] && user.ip == args[1] &&
                 user.mac == args[2]);
      CheckParse(pairs);
    } while (std::next_permutation(order, order + 3));
  }

  // The absent marker, "-t", counts for any leading part of it, in either
  // case.
  for (const std::string& arg : args) {
    const bool leading =
        arg.size() <= 2 &&
        std::equal(arg.begin(), arg.end(), "-t", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    FUZZ_CHECK(NotGiven(arg) == leading);
  }
  return 0;
}
