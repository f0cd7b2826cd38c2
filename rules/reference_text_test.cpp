/*
 * Checks the text helpers for time options, protocol ends, port lists and '#'-separated values
 * with tables of inputs and exact outputs. Each table is walked by one loop that names the failing
 * input in its message. No database or loader object is needed, since the GeneralRuleLoader
 * functions are called as static ones.
 */
#include "rules/reference_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/general_rule_loader.h"

namespace {

using std::nullopt;

// Blanks count in the comparison. Without a window, as for "0800", which has no '-', the options
// still begin with the blank that TimeOptions puts before --days.
TEST(TimeOptionsTest, Cases) {
  struct Case {
    std::optional<std::string> time;
    std::optional<std::string> weekday;
    const char* expected;
  } cases[] = {
      {"08:00-18:00", "1,2,3,4,5",
       "--timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri"},
      {nullopt, "0,6", " --days Sun,Sat"},
      {"08:00-18:00", nullopt, "--timestart 08:00 --timestop 18:00"},
      {"08:00-18:00", "", "--timestart 08:00 --timestop 18:00 --days "},
      {"0800", "1", " --days Mon"},
      {nullopt, "135", " --days Mon,Fri"},
      {nullopt, "7,8", " --days "},
      {nullopt, "x,y,z,junk", " --days "},
      {nullopt, "3,3,1", " --days Wed,Wed,Mon"},
      {"08:00-12:00-18:00", nullopt,
       "--timestart 08:00 --timestop 12:00-18:00"},
      {"-", nullopt, "--timestart  --timestop "},
      {nullopt, nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeOptions(c.time, c.weekday), c.expected)
        << c.time.value_or("NULL") << " / " << c.weekday.value_or("NULL");
  }
}

TEST(TimeOptionsTest, LongDayListIsKeptWhole) {
  std::string weekday;
  for (int i = 0; i < 300; ++i) weekday += "1,";
  std::string days = DayList(weekday);
  // Each of the 300 names takes four characters with its comma, and the last comma is dropped:
  // 1199.
  EXPECT_EQ(days.size(), 300u * 4 - 1);
  EXPECT_EQ(days.substr(0, 8), "Mon,Mon,");
}

TEST(ProtocolEndsTest, Cases) {
  const std::string long_token(40, 'p');
  struct Case {
    std::string protocol;
    std::vector<std::string> expected;
  } cases[] = {
      {"tcp", {"tcp"}},
      {"tcp&udp", {"tcp", "udp"}},
      {"&tcp", {"tcp"}},
      {"tcp&", {"tcp"}},
      {"a&b&c", {"a", "c"}},
      {"tcp&&udp", {"tcp", "udp"}},
      {"tcp&udp&icmp", {"tcp", "icmp"}},
      {"", {}},
      {"&&", {}},
      {long_token + "&udp", {long_token, "udp"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProtocolEnds(c.protocol), c.expected) << c.protocol;
  }
}

// Single ports come first, in reverse order and joined by ',', then the ranges in their given
// order, each set off by '#'. Only the first '-' of a range turns into ':'.
TEST(ConvertPortTest, Cases) {
  struct Case {
    const char* ports;
    const char* expected;
  } cases[] = {
      {"80,8080-8090,443", "443,80#8080:8090"},
      {"21,22,23", "23,22,21"},
      {"1000-2000", "1000:2000"},
      {"1-2,3-4", "1:2#3:4"},
      {"1-2,80", "80#1:2"},
      {"", ""},
      {",80,,90,", "90,80"},
      {"1-2-3", "1:2-3"},
      {",,,", ""},
      {"80", "80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeneralRuleLoader::ConvertPort(c.ports), c.expected) << c.ports;
  }
}

TEST(GeneralGetTest, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a#b", {"a", "b"}}, {"#a##b#", {"a", "b"}},
      {"#", {}},           {"##", {}},
      {"a", {"a"}},        {"", {}},
      {"   ", {"   "}},    {" a # b", {" a ", " b"}},
  };
  for (Case& c : cases) {
    // The copy is taken before the call so that the last check notices a changed argument.
    std::string before = c.text;
    EXPECT_EQ(GeneralRuleLoader::GeneralGet(c.text), c.expected) << before;
    EXPECT_EQ(c.text, before);
  }
}

}  // namespace
