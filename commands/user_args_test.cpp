#include "commands/user_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/exception.h"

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
  const std::string hex63(63, 'a');
  const std::string hex64(64, 'a');
  const struct {
    UserArgs user;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {{"bob", "1.2.3.4", "00:1A:bb:cc:dd:ee"}, nullptr},
      {{"bob", "10.0.0.1-10.0.0.200", "-t"}, nullptr},
      {{"bob", "0.0.0.0", ""}, nullptr},
      {{"bob", "255.255.255.255-255.255.255.255", "-t"}, nullptr},  // 31
      {{"bob", "-t", "aa:bb"}, nullptr},
      {{"bob", "", "aa:bb"}, nullptr},
      {{"", "1.2.3.4", "-t"}, kNoUserName},
      {{"", "1.2.3.4;id", "-t"}, kNoUserName},
      // The address grammar: dotted quads, no leading zeros (octal to
      // iptables), octets 0-255, at most one '-'.
      {{"bob", "0010.0000.0000.0001-0010.0000.0000.0002", "-t"}, kUserUsage},
      {{"bob", "010.0.0.1", "-t"}, kUserUsage},
      {{"bob", "10.0.0.01", "-t"}, kUserUsage},
      {{"bob", "10.0.0.256", "-t"}, kUserUsage},
      {{"bob", "10.0.0", "-t"}, kUserUsage},
      {{"bob", "10.0.0.1.", "-t"}, kUserUsage},
      {{"bob", "10..0.1", "-t"}, kUserUsage},
      {{"bob", "10.0.0.1-", "-t"}, kUserUsage},
      {{"bob", "-10.0.0.1", "-t"}, kUserUsage},
      {{"bob", "1.1.1.1-2.2.2.2-3.3.3.3", "-t"}, kUserUsage},
      // A reversed range would never match: the login would say success.
      {{"bob", "10.0.0.9-10.0.0.10", "-t"}, nullptr},
      {{"bob", "10.0.0.5-10.0.0.5", "-t"}, nullptr},
      {{"bob", "10.0.0.10-10.0.0.9", "-t"}, kUserUsage},
      {{"bob", "10.0.1.0-10.0.0.255", "-t"}, kUserUsage},
      {{"bob", "1.2.3.4;id", "-t"}, kUserUsage},
      {{"bob", "1.2.3.4 ", "-t"}, kUserUsage},
      {{"bob", "-", "aa:bb"}, kUserUsage},
      {{"bob", "-T", "aa:bb"}, kUserUsage},
      {{"bob", std::string(32, '1'), "-t"}, kUserUsage},
      {{"bob", "1.2.3.4", "00:11:22:33:44:gg"}, kUserUsage},
      {{"bob", "1.2.3.4", "$(reboot)"}, kUserUsage},
      {{"bob", "1.2.3.4", hex64}, kUserUsage},
      {{"bob", "1.2.3.4", hex63}, nullptr},
      // Names have no character rule but a length, and no leading '-'
      // (the outside programs would read it as an option).
      {{"o'brien; rm -rf /", "1.2.3.4", "-t"}, nullptr},
      {{"a-b", "1.2.3.4", "-t"}, nullptr},
      {{std::string(63, 'n'), "1.2.3.4", "-t"}, nullptr},
      {{std::string(64, 'n'), "1.2.3.4", "-t"}, kUserUsage},
      {{"--config=/tmp/x", "1.2.3.4", "-t"}, kUserUsage},
      {{"-x", "1.2.3.4", "-t"}, kUserUsage},
  };
  for (const auto& c : cases) {
    const char* refusal = RefuseUserArgs(c.user);
    std::string label = c.user.name + "|" + c.user.ip + "|" + c.user.mac;
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, nullptr) << label << ": " << refusal;
    } else {
      ASSERT_NE(refusal, nullptr) << label;
      EXPECT_STREQ(refusal, c.refusal) << label;
    }
  }
}

TEST(UserArgsTest, RangesAreToldByTheirDash) {
  EXPECT_TRUE(IsAddressRange("1.1.1.1-1.1.1.2"));  // 15 characters
  EXPECT_TRUE(IsAddressRange("10.0.0.1-10.0.0.200"));
  EXPECT_FALSE(IsAddressRange("192.168.100.200"));
  EXPECT_FALSE(IsAddressRange("-t"));
  EXPECT_FALSE(IsAddressRange(""));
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
      {2, {"u", "1.2.3.4", "aa:bb"}, nullptr, "aa:bb"},
  };
  {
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
}

// What the rules keep after the MAC lock step: an address or a MAC, and a
// MAC only as iptables takes it (six groups of one or two hex digits).
TEST(UserArgsTest, KeptTargets) {
  const struct {
    UserArgs user;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {{"bob", "1.2.3.4", "-t"}, nullptr},
      {{"bob", "1.2.3.4", ""}, nullptr},
      {{"bob", "-t", "00:16:3E:00:00:28"}, nullptr},
      {{"bob", "", "0:16:3e:0:0:28"}, nullptr},
      {{"bob", "1.2.3.4", "00:1A:bb:cc:dd:ee"}, nullptr},
      // Neither an address nor a MAC: rules for every host.
      {{"bob", "-t", ""}, kUserUsage},
      {{"bob", "", "-t"}, kUserUsage},
      {{"bob", "-t", "-t"}, kUserUsage},
      // MACs iptables would not take (the character rule lets them pass).
      {{"bob", "-t", "aa:bb"}, kUserUsage},
      {{"bob", "1.2.3.4", "00:16:3e:00:00:28:01"}, kUserUsage},
      {{"bob", "1.2.3.4", "000:16:3e:00:00:28"}, kUserUsage},
      {{"bob", "1.2.3.4", std::string(63, 'a')}, kUserUsage},
  };
  for (const auto& c : cases) {
    const char* refusal = RefuseKeptTargets(c.user);
    EXPECT_EQ(refusal == nullptr ? "" : refusal,
              std::string(c.refusal == nullptr ? "" : c.refusal))
        << c.user.ip << "|" << c.user.mac;
  }
}

TEST(UserArgsTest, NotGivenIsALeadingPartOfTheMarker) {
  for (const char* text : {"", "-", "-t", "-T"}) EXPECT_TRUE(NotGiven(text));
  for (const char* text : {"t", "-tz", "--", " -t", "x"}) {
    EXPECT_FALSE(NotGiven(text)) << text;
  }
}

}  // namespace
