// ConvertTime, ID2Port and ID2L7 against a real policy database.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rules/general_rule_loader.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

// The lookups are inherited members that need no items, so a loader that adds nothing is enough to
// call them.
class EmptyLoader : public GeneralRuleLoader {};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces the records to comparable pairs and checks on the way that `spare` is empty in every
// one, so each caller gets that check too.
Pairs PortPairs(const std::vector<GeneralRuleLoader::ItemPort>& ports) {
  Pairs pairs;
  for (const auto& p : ports) {
    EXPECT_EQ(p.spare, "");
    pairs.emplace_back(p.protocol, p.port);
  }
  return pairs;
}

// Keeps only the names, in result order, so that a plain vector comparison covers count, order and
// content.
std::vector<std::string> Names(
    const std::vector<GeneralRuleLoader::ItemL7>& l7) {
  std::vector<std::string> names;
  for (const auto& n : l7) names.push_back(n.name);
  return names;
}

using ResolveTest = txtest::PolicyDbTest;

// Runs the time option cases through real rows, which adds what the text helpers cannot show: NULL
// columns, two rows with one tid, and a tid that holds a quote.
TEST_F(ResolveTest, ConvertTimeFromTimeSegments) {
  // A doubled quote in SQL text stands for one, so the last row is stored under the tid o'k.
  db_->Exec(
      "INSERT INTO time_segment (tid, tname, time, weekday) VALUES "
      "('1', 'work', '08:00-18:00', '1,2,3,4,5'),"
      "('2', 'weekend', NULL, '0,6'),"
      "('3', 'daily', '08:00-18:00', NULL),"
      "('4', 'emptydays', '08:00-18:00', ''),"
      "('5', 'nodash', '0800', '1'),"
      "('6', 'odd', NULL, '135'),"
      "('7', 'junk', NULL, '7,8'),"
      "('8', 'first', '01:00-02:00', '1'),"
      "('8', 'second', '03:00-04:00', '2'),"
      "('o''k', 'quoted', '10:00-11:00', '3')");
  EmptyLoader loader;
  struct Case {
    const char* tid;
    const char* expected;
  } cases[] = {
      {"1", "--timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri"},
      {"2", " --days Sun,Sat"},
      {"3", "--timestart 08:00 --timestop 18:00"},
      {"4", "--timestart 08:00 --timestop 18:00 --days "},
      {"5", " --days Mon"},
      {"6", " --days Mon,Fri"},
      {"7", " --days "},
      {"8", "--timestart 01:00 --timestop 02:00 --days Mon"},  // first row
      {"o'k", "--timestart 10:00 --timestop 11:00 --days Wed"},
  };
  // The query is built here because ConvertTime takes a finished statement, not an identifier;
  // Quote keeps o'k inside its literal.
  for (const Case& c : cases) {
    std::string query =
        "select * from `time_segment` where `tid` = " + Quote(c.tid);
    EXPECT_EQ(loader.ConvertTime(query), c.expected) << c.tid;
  }
}

TEST_F(ResolveTest, ConvertTimeLogsFailingAndEmptyQueries) {
  EmptyLoader loader;
  // Starts as "x" so that the empty string expected below can only come from the call.
  std::string result = "x";
  std::string out = txtest::Stdout([&] {
    result = loader.ConvertTime("select * from time_segment where tid = '9'");
  });
  EXPECT_EQ(result, "");
  EXPECT_EQ(out,
            "rows == 0 for query:select * from time_segment where tid = '9'\n");

  // A window that cannot be read is no "no window": it throws, naming it.
  std::string reason;
  // The capture wraps the exception helper, so the line logged before the throw and the message of
  // the exception are both kept for checking.
  out = txtest::Stdout([&] {
    reason = txtest::ThrownMessage(
        [&] { loader.ConvertTime("select * from no_such_table", "work"); });
  });
  EXPECT_EQ(out, "canot execute query:select * from no_such_table\n");
  EXPECT_EQ(reason, "time window lookup failed for \"work\": Table '" +
                        db_->name() + ".no_such_table' doesn't exist");
  // Without a name the message goes straight from "failed" to the colon, with no quoted part
  // between them.
  txtest::Stdout([&] {
    reason = txtest::ThrownMessage(
        [&] { loader.ConvertTime("select * from no_such_table"); });
  });
  EXPECT_TRUE(txtest::StartsWith(reason, "time window lookup failed: Table"))
      << reason;
}

// Each row has a pgid that is not NULL and so counts as a single entry. Rows 5 and 6 lack a port
// or a protocol and give nothing, while "a&b&c" gives records for a and c only.
TEST_F(ResolveTest, ID2PortEntriesAndProtocolTokens) {
  db_->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('1', '0', 'tcp', '80'),"
      "('2', '0', 'tcp&udp', '53'),"
      "('3', '0', '&tcp', '22'),"
      "('4', '0', 'a&b&c', '1'),"
      "('5', '0', 'tcp', NULL),"
      "('6', '0', NULL, '8'),"
      "('7', '0', 'tcp', '80'), ('7', '0', 'udp', '81'),"
      "('o''k', '0', 'udp', '123')");
  EmptyLoader loader;
  struct Case {
    const char* pid;
    Pairs expected;
  } cases[] = {
      {"1", {{"tcp", "80"}}},
      {"2", {{"tcp", "53"}, {"udp", "53"}}},
      {"3", {{"tcp", "22"}}},
      {"4", {{"a", "1"}, {"c", "1"}}},
      {"5", {}},
      {"6", {}},
      {"7", {{"tcp", "80"}, {"udp", "81"}}},
      {"o'k", {{"udp", "123"}}},
      {"x' OR '1'='1", {}},  // a quote never widens the statement
  };
  for (const Case& c : cases) {
    std::vector<GeneralRuleLoader::ItemPort> ports;
    // Stdout is used here only to keep the trace lines of ID2Port out of the test's own output.
    txtest::Stdout([&] { ports = loader.ID2Port(c.pid); });
    EXPECT_EQ(PortPairs(ports), c.expected) << c.pid;
  }
}

TEST_F(ResolveTest, ID2PortExpandsGroupsOneLevel) {
  // Rows with a NULL pgid are groups; the others name their group in pgid. The quote in g'1 has to
  // survive two statements, the lookup of the group and the lookup of its members.
  db_->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('g''1', NULL, NULL, NULL),"
      "('11', 'g''1', 'tcp&udp', '53'),"
      "('12', 'g''1', 'tcp', '80'),"
      "('13', 'g''1', 'tcp', NULL),"
      "('20', NULL, NULL, NULL),"
      "('g2', '20', 'icmp', '0'),"
      "('g2', NULL, NULL, NULL),"
      "('22', 'g2', 'tcp', '9')");
  EmptyLoader loader;
  std::vector<GeneralRuleLoader::ItemPort> ports;
  std::string out = txtest::Stdout([&] { ports = loader.ID2Port("g'1"); });
  EXPECT_EQ(PortPairs(ports),
            (Pairs{{"tcp", "53"}, {"udp", "53"}, {"tcp", "80"}}));
  // The count of 3 includes member 13, whose NULL port makes it drop out before its values are
  // traced.
  EXPECT_EQ(out,
            "$$$$$$$$$$$$$$$$$$$$num_rows:1\n"
            "###############pid:g'1\n"
            "##################portnum_rows: 3\n"
            "#####################port:53\n"
            "#####################protocol:tcp&udp\n"
            "#####################port:80\n"
            "#####################protocol:tcp\n");

  // Member g2 of group 20 is also the name of a group: not followed.
  ports = {};
  // Following g2 as a group would add tcp 9 from member 22 to the result.
  txtest::Stdout([&] { ports = loader.ID2Port("20"); });
  EXPECT_EQ(PortPairs(ports), (Pairs{{"icmp", "0"}}));
}

// A group identifier is read whole: cut to 15 characters, or at a zero
// byte, it would expand another group.
TEST_F(ResolveTest, ID2PortGroupIdentifiersAreReadWhole) {
  // Each group has a decoy whose pgid is the shortened form of its identifier: 15 of 16 letters,
  // or the part before the zero byte. Port 23 or 69 in a result would show that the identifier was
  // cut. The doubled backslash leaves \0 for MySQL to read as a zero byte.
  db_->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('abcdefghijklmnop', NULL, NULL, NULL),"
      "('x', 'abcdefghijklmnop', 'tcp', '80'),"
      "('x', 'abcdefghijklmno', 'tcp', '23'),"
      "('n\\0z', NULL, NULL, NULL),"
      "('y', 'n\\0z', 'udp', '53'),"
      "('y', 'n', 'udp', '69')");
  EmptyLoader loader;
  std::vector<GeneralRuleLoader::ItemPort> ports;
  txtest::Stdout([&] { ports = loader.ID2Port("abcdefghijklmnop"); });
  EXPECT_EQ(PortPairs(ports), (Pairs{{"tcp", "80"}}));
  // The explicit length is needed because a string built from the bare literal would end at the
  // zero byte.
  txtest::Stdout([&] { ports = loader.ID2Port(std::string("n\0z", 3)); });
  EXPECT_EQ(PortPairs(ports), (Pairs{{"udp", "53"}}));
}

// Both cases give an empty result but differ in the log: an unknown identifier stops after the
// first query, an empty group gets as far as the second.
TEST_F(ResolveTest, ID2PortLogsUnknownIdentifiersAndEmptyGroups) {
  db_->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('30', NULL, NULL, NULL)");
  EmptyLoader loader;
  std::vector<GeneralRuleLoader::ItemPort> ports;
  std::string out = txtest::Stdout([&] { ports = loader.ID2Port("99"); });
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(out,
            "rows == 0 for query:select * from port_segment where pid = "
            "'99'\n");

  // The row itself is found, so its count and pid are traced first; the empty member query is then
  // logged before the count of 0.
  out = txtest::Stdout([&] { ports = loader.ID2Port("30"); });
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(out,
            "$$$$$$$$$$$$$$$$$$$$num_rows:1\n"
            "###############pid:30\n"
            "rows == 0 for query:select * from port_segment where pgid = "
            "'30'\n"
            "##################portnum_rows: 0\n");
}

// An identifier may name an application or a group, and one query serves both. Identifier d finds
// its own row, while x finds the three rows that carry it as their group.
TEST_F(ResolveTest, ID2L7ApplicationsAndGroups) {
  // Row g has a real NULL as its group, and SQL's != is not true for NULL; row c holds the four
  // letters NULL. Neither is therefore returned for its own lid.
  db_->Exec(
      "INSERT INTO L7_segment (lid, lgid, lname, ifSysDef) VALUES "
      "('g', NULL, 'group', 'no'),"
      "('a', 'g', 'ssh', 'no'),"
      "('b', 'g', NULL, 'no'),"
      "('c', 'NULL', 'ftp', 'no'),"
      "('d', 'x', 'http', 'no'),"
      "('e', 'x', '', 'no'),"
      "('q''1', 'x', 'quoted', 'no')");
  EmptyLoader loader;
  struct Case {
    const char* id;
    std::vector<std::string> expected;
  } cases[] = {
      {"g", {"ssh"}},   // members only; the NULL name is skipped
      {"c", {}},        // the text NULL as group is no group
      {"d", {"http"}},  //
      {"e", {""}},      // an empty name stays
      {"x", {"http", "", "quoted"}},
      {"q'1", {"quoted"}},
      {"' OR ''='", {}},
  };
  for (const Case& c : cases) {
    std::vector<GeneralRuleLoader::ItemL7> names;
    // The id "' OR ''='" would match every row if it left its literal; as a quoted value it
    // matches none.
    txtest::Stdout([&] { names = loader.ID2L7(c.id); });
    EXPECT_EQ(Names(names), c.expected) << c.id;
  }

  // The log is compared with the whole statement, so its spacing counts, including the missing
  // blank after the second "lgid =".
  std::string out = txtest::Stdout([&] { loader.ID2L7("zz"); });
  EXPECT_EQ(out,
            "rows == 0 for query:select * from L7_segment where (lid = 'zz' "
            "AND lgid != 'NULL') OR (lgid ='zz')\n");
}

}  // namespace
