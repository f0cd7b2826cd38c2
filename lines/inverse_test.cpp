/*
 * Checks that an add, insert or new-chain line is turned into its delete with the remaining text
 * untouched, and that the command word is found behind table options. Both tests walk a table of
 * cases and print the input line on failure, so a broken case can be told from its neighbours.
 */
#include "lines/inverse.h"

#include <gtest/gtest.h>

namespace txlines {
namespace {

// Lines are compared byte for byte, so double blanks and quotes in the expected text matter. The
// '-A y' inside quotes must survive, because only the span of the command word is replaced. The
// empty line splits well but has no words, so it ends without an inverse through kNone, not
// through a split error.
TEST(InverseLineTest, TakesBackAddsAndChainsKeepingEveryOtherByte) {
  struct Case {
    const char* line;
    const char* inverse;  // nullptr: no inverse
  } cases[] = {
      {"iptables -A useraccess -s 10.0.0.1 -j ACCEPT",
       "iptables -D useraccess -s 10.0.0.1 -j ACCEPT"},
      {"iptables -A authmangle -t mangle -s 10.0.0.1 -j MARK --set-mark  0x1",
       "iptables -D authmangle -t mangle -s 10.0.0.1 -j MARK --set-mark  0x1"},
      {"iptables  --append x  -j DROP", "iptables  -D x  -j DROP"},
      // An insert's rule number is dropped: -D x 1 deletes whatever rule 1 is.
      {"iptables -I proxyinput 1 -p tcp -j DROP",
       "iptables -D proxyinput -p tcp -j DROP"},
      {"iptables -I proxyinput -p tcp -j ACCEPT",
       "iptables -D proxyinput -p tcp -j ACCEPT"},
      {"iptables -t mangle -I qosup 3 -j MARK --set-mark 1",
       "iptables -t mangle -D qosup -j MARK --set-mark 1"},
      {"iptables -t nat -N txchain", "iptables -t nat -X txchain"},
      {"iptables -tmangle -A qosup -j MARK --set-mark 1",
       "iptables -tmangle -D qosup -j MARK --set-mark 1"},
      {"iptables --table=mangle -A qosup -j MARK --set-mark 1",
       "iptables --table=mangle -D qosup -j MARK --set-mark 1"},
      {"iptables -A x -m comment --comment '-A y' -j ACCEPT",
       "iptables -D x -m comment --comment '-A y' -j ACCEPT"},
      {"iptables -D x -j ACCEPT", nullptr},
      {"iptables -F x", nullptr},
      {"iptables -X x", nullptr},
      {"iptables -P FORWARD DROP", nullptr},
      {"iptables -s 10.0.0.1 -A x", nullptr},  // a rule option first
      {"iptables -A x 'unterminated", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> inverse = InverseLine(c.line);
    if (c.inverse == nullptr) {
      // The streamed *inverse is evaluated only when the expectation fails, which is when a value
      // exists.
      EXPECT_FALSE(inverse.has_value()) << c.line << " -> " << *inverse;
    } else {
      // ASSERT, not EXPECT: the next line dereferences the optional.
      ASSERT_TRUE(inverse.has_value()) << c.line;
      EXPECT_EQ(*inverse, c.inverse) << c.line;
    }
  }
}

// The index counts words with the program name as 0: "-t mangle" takes two words and puts -F at 3,
// while "--table=nat" takes one and puts -X at 2.
TEST(InverseLineTest, FindsTheCommandAfterTableOptions) {
  struct Case {
    const char* line;
    Action action;
    size_t index;
  } cases[] = {
      {"iptables -A x", Action::kAppend, 1},
      {"iptables -t mangle -F qosup", Action::kFlush, 3},
      {"iptables --table=nat -X", Action::kDeleteChain, 2},
      {"iptables -P INPUT ACCEPT", Action::kOther, 1},
      {"iptables", Action::kNone, std::string::npos},
  };
  for (const Case& c : cases) {
    Command command = FindCommand(SplitWords(c.line));
    EXPECT_EQ(command.action, c.action) << c.line;
    EXPECT_EQ(command.index, c.index) << c.line;
  }
}

}  // namespace
}  // namespace txlines
