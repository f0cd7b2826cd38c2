// What show and purge take as their subject, and which rules are its.
#include "txhost/subject.h"

#include <gtest/gtest.h>

namespace txops {
namespace {

// Each row is one way of being or not being a MAC: upper case is folded and a lone digit padded,
// so "0:16:3e:0:0:28" gives "00:16:3e:00:00:28", while five or seven groups, a three-digit group,
// a trailing ':' and '-' as the joint are refused rather than mended.
TEST(NormalMacTest, SixGroupsOfOneOrTwoHexDigits) {
  const struct {
    const char* text;
    const char* mac;  // nullptr: not a MAC
  } cases[] = {
      {"00:16:3e:00:00:28", "00:16:3e:00:00:28"},
      {"00:16:3E:00:00:28", "00:16:3e:00:00:28"},
      {"0:16:3e:0:0:28", "00:16:3e:00:00:28"},
      {"00:16:3e:00:00", nullptr},
      {"00:16:3e:00:00:28:01", nullptr},
      {"000:16:3e:00:00:28", nullptr},
      {"00:16:3g:00:00:28", nullptr},
      {"00:16:3e:00:00:28:", nullptr},
      {"00-16-3e-00-00-28", nullptr},
      {"dave", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> mac = NormalMac(c.text);
    if (c.mac == nullptr) {
      EXPECT_FALSE(mac.has_value()) << c.text;
    } else {
      // value_or makes a wrongly refused MAC a plain mismatch with the row's text shown, where
      // reading an empty optional would be undefined.
      EXPECT_EQ(mac.value_or("(none)"), c.mac) << c.text;
    }
  }
}

JournalFile File(const char* path, const char* user, const char* address,
                 const char* mac) {
  JournalFile file;
  file.path = path;
  file.journal.boot = "b";
  file.journal.user = user;
  file.journal.address = address;
  file.journal.mac = mac;
  return file;
}

std::vector<JournalFile> Journals() {
  return {
      File("j1", "alice", "10.0.0.1", "-t"),
      File("j2", "alice", "10.0.0.2-10.0.0.9", "-t"),
      File("j3", "dave", "", "00:16:3E:00:00:28"),
      File("j4", "alice", "10.0.0.1", "-t"),  // the same again
  };
}

TEST(SubjectsOfTest, AnAddressAMacOrAUsersJournals) {
  // Starts as true so that the first check proves the call writes false, not that the flag was
  // left alone.
  bool by_user = true;
  EXPECT_EQ(SubjectsOf("10.0.0.1/32", Journals(), &by_user),
            (std::vector<Subject>{{"10.0.0.1", ""}}));
  EXPECT_FALSE(by_user);
  EXPECT_EQ(SubjectsOf("00:16:3E:0:0:28", Journals(), &by_user),
            (std::vector<Subject>{{"", "00:16:3e:00:00:28"}}));
  EXPECT_FALSE(by_user);
  // j4 repeats j1's address and must not give a second subject. The "-t" in the journals' MAC
  // field must not reach the result either, since operator== compares mac as well as address.
  EXPECT_EQ(
      SubjectsOf("alice", Journals(), &by_user),
      (std::vector<Subject>{{"10.0.0.1", ""}, {"10.0.0.2-10.0.0.9", ""}}));
  EXPECT_TRUE(by_user);
  // The journal holds its MAC in upper case; the subject carries the key form.
  EXPECT_EQ(SubjectsOf("dave", Journals(), &by_user),
            (std::vector<Subject>{{"", "00:16:3e:00:00:28"}}));
  EXPECT_TRUE(SubjectsOf("nobody", Journals(), &by_user).empty());
  EXPECT_TRUE(by_user);
  EXPECT_EQ(Subject({"", "00:16:3e:00:00:28"}).key(), "mac-00:16:3e:00:00:28");
}

TEST(RuleOfTest, TheLoginsOwnRulesOnly) {
  const Subject address{"10.0.0.1", ""};
  const Subject mac{"", "00:16:3e:00:00:28"};
  const struct {
    const char* rule;
    bool of_address, of_mac, names_mac;
  } cases[] = {
      {"-A useraccess -s 10.0.0.1/32 -j ACCEPT", true, false, false},
      {"-A useraccess -m mac --mac-source 00:16:3E:00:00:28 -j ACCEPT", false,
       true, true},
      // An address login whose MAC is bound is that address's, not the MAC's.
      {"-A useraccess -s 10.0.0.1/32 -m mac --mac-source 00:16:3E:00:00:28 "
       "-j ACCEPT",
       true, false, true},
      {"-A useraccess -m mac ! --mac-source 00:16:3E:00:00:28 -j DROP", false,
       false, false},
      {"-A useraccess -s 10.0.0.10/32 -j ACCEPT", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuleOf(c.rule, address), c.of_address) << c.rule;
    EXPECT_EQ(RuleOf(c.rule, mac), c.of_mac) << c.rule;
    EXPECT_EQ(RuleNames(c.rule, mac), c.names_mac) << c.rule;
  }
}

}  // namespace
}  // namespace txops
