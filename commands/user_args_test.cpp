#include "commands/user_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(UserArgsTest, ArgumentCount) {
  EXPECT_FALSE(UserArgCountOk({"-u", "a", "-p"}));
  EXPECT_TRUE(UserArgCountOk({"-u", "a", "-p", "1.2.3.4"}));
  EXPECT_TRUE(UserArgCountOk({"-u", "a", "-p", "1.2.3.4", "-m", "aa"}));
  EXPECT_FALSE(UserArgCountOk({"-u", "a", "-p", "1.2.3.4", "-m", "aa", "x"}));
}

TEST(UserArgsTest, WalkTable) {
  const struct {
    Args args;
    const char* name;
    const char* ip;
    const char* mac;
  } cases[] = {
      {{"-u", "bob", "-p", "1.2.3.4", "-m", "00:11"},
       "bob",
       "1.2.3.4",
       "00:11"},
      // Flags in any order; a flag without value gives "" (name) or "-t".
      {{"-m", "00:11", "-p", "1.2.3.4", "-u", "bob"},
       "bob",
       "1.2.3.4",
       "00:11"},
      {{"-u", "bob", "-p", "-m", "00:11"}, "bob", "-t", "00:11"},
      {{"-u", "-p", "1.2.3.4", "-m"}, "", "1.2.3.4", "-t"},
      {{"-p", "1.2.3.4", "-m", "00:11", "-u"}, "", "1.2.3.4", "00:11"},
      // A missing flag leaves its value empty.
      {{"-u", "bob", "-p", "1.2.3.4"}, "bob", "1.2.3.4", ""},
      // After a value-less "-p" the walk stays on "-u" and then moves past
      // it: the name is not taken.
      {{"-p", "-u", "bob", "-m", "00:11"}, "", "-t", "00:11"},
      // Strays are passed over; a later flag replaces an earlier value.
      {{"x", "-u", "a", "y", "-u", "b"}, "b", "", ""},
      // Only exact flags count.
      {{"-U", "bob", "-p", "1.2.3.4"}, "", "1.2.3.4", ""},
  };
  for (const auto& c : cases) {
    UserArgs user = ParseUserArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(user.name, c.name) << label;
    EXPECT_EQ(user.ip, c.ip) << label;
    EXPECT_EQ(user.mac, c.mac) << label;
  }
}

TEST(UserArgsTest, RefusalTable) {
  const std::string long63(63, '1');
  const std::string long64(64, '1');
  const std::string hex63(63, 'a');
  const std::string hex64(64, 'a');
  const struct {
    UserArgs user;
    size_t ip_limit;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {{"bob", "1.2.3.4", "00:1A:bb:cc:dd:ee"}, kLoginIpLimit, nullptr},
      {{"bob", "10.0.0.1-10.0.0.200", "-t"}, kLoginIpLimit, nullptr},
      {{"bob", "-t", ""}, kLoginIpLimit, nullptr},
      {{"", "1.2.3.4", "-t"}, kLoginIpLimit, kNoUserName},
      {{"", "1.2.3.4;id", "-t"}, kLoginIpLimit, kNoUserName},
      {{"bob", "1.2.3.4;id", "-t"}, kLoginIpLimit, kUserUsage},
      {{"bob", "1.2.3.4 ", "-t"}, kLoginIpLimit, kUserUsage},
      {{"bob", "-T", "-t"}, kLoginIpLimit, kUserUsage},
      {{"bob", "1.2.3.4", "00:11:22:33:44:gg"}, kLoginIpLimit, kUserUsage},
      {{"bob", "1.2.3.4", "$(reboot)"}, kLoginIpLimit, kUserUsage},
      // Names have no character rule, only a length.
      {{"o'brien; rm -rf /", "1.2.3.4", "-t"}, kLoginIpLimit, nullptr},
      {{std::string(63, 'n'), long63, hex63}, kLoginIpLimit, nullptr},
      {{std::string(64, 'n'), "1.2.3.4", "-t"}, kLoginIpLimit, kUserUsage},
      {{"bob", long64, "-t"}, kLoginIpLimit, kUserUsage},
      {{"bob", "1.2.3.4", hex64}, kLoginIpLimit, kUserUsage},
      {{"bob", std::string(31, '1'), "-t"}, kLogoutIpLimit, nullptr},
      {{"bob", std::string(32, '1'), "-t"}, kLogoutIpLimit, kUserUsage},
  };
  for (const auto& c : cases) {
    const char* refusal = RefuseUserArgs(c.user, c.ip_limit);
    std::string label = c.user.name + "|" + c.user.ip + "|" + c.user.mac;
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, nullptr) << label << ": " << refusal;
    } else {
      ASSERT_NE(refusal, nullptr) << label;
      EXPECT_STREQ(refusal, c.refusal) << label;
    }
  }
}

TEST(UserArgsTest, MacLockTable) {
  const struct {
    int lock;
    UserArgs user;
    const char* refusal;
    const char* mac_after;
  } cases[] = {
      {3, {"u", "1.2.3.4", "aa:bb"}, nullptr, "aa:bb"},
      {3, {"u", "-t", "aa:bb"}, kMacLockUsage, "aa:bb"},
      {3, {"u", "", "aa:bb"}, kMacLockUsage, "aa:bb"},
      {3, {"u", "1.2.3.4", "-t"}, kMacLockUsage, "-t"},
      {4, {"u", "1.2.3.4", "aa:bb"}, nullptr, "-t"},
      {4, {"u", "-t", "aa:bb"}, nullptr, "aa:bb"},
      {4, {"u", "1.2.3.4", ""}, nullptr, ""},
      {1, {"u", "-t", "aa:bb"}, nullptr, "aa:bb"},
      {2, {"u", "1.2.3.4", "aa:bb"}, nullptr, "aa:bb"},
  };
  for (const auto& c : cases) {
    UserArgs user = c.user;
    const char* refusal = ApplyMacLock(c.lock, &user);
    std::string label =
        std::to_string(c.lock) + " " + c.user.ip + "|" + c.user.mac;
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, nullptr) << label;
    } else {
      EXPECT_EQ(refusal, c.refusal) << label;
    }
    EXPECT_EQ(user.mac, c.mac_after) << label;
    EXPECT_EQ(user.ip, c.user.ip) << label;
  }
}

TEST(UserArgsTest, NotGivenIsALeadingPartOfTheMarker) {
  for (const char* text : {"", "-", "-t", "-T"}) EXPECT_TRUE(NotGiven(text));
  for (const char* text : {"t", "-tz", "--", " -t", "x"}) {
    EXPECT_FALSE(NotGiven(text)) << text;
  }
}

}  // namespace
