// ConvertTime, ID2Port and ID2L7 against a real policy database.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rules/general_rule_loader.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

class EmptyLoader : public GeneralRuleLoader {};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces the records to (protocol, port) pairs in the order returned, so comparing with a literal
// list also checks order and duplicates. Each record's spare must be empty.
Pairs PortPairs(const std::vector<GeneralRuleLoader::ItemPort>& ports) {
  Pairs pairs;
  for (const auto& p : ports) {
    EXPECT_EQ(p.spare, "");
    pairs.emplace_back(p.protocol, p.port);
  }
  return pairs;
}

// Keeps order and empty names, so a result of one empty name stays different from no result.
std::vector<std::string> Names(
    const std::vector<GeneralRuleLoader::ItemL7>& l7) {
  std::vector<std::string> names;
  for (const auto& n : l7) names.push_back(n.name);
  return names;
}

using ResolveTest = txtest::PolicyDbTest;

TEST_F(ResolveTest, ConvertTimeFromTimeSegments) {
  // Rows 3 and 4 differ only in NULL against an empty weekday: NULL means every day, the empty
  // text is refused. Identifier 8 has two rows, because only the first may count. In SQL, 'o''k'
  // is the text o'k.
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
  // The worked examples keep their texts; the readings that would run a
  // rule at other hours or days than written (an empty weekday, a time
  // without its dash, weekdays not joined by single commas) are refused,
  // naming the row and column (nullptr: the refusal's column).
  struct Case {
    const char* tid;
    // Ignored when refused_column is set. Case 2 has no time, yet its text starts with a blank:
    // the days part brings its own separator. Its digits 0,6 become Sun,Sat, so 0 is Sunday.
    const char* expected;
    const char* refused_column;
  } cases[] = {
      {"1", "--timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri",
       nullptr},
      {"2", " --days Sun,Sat", nullptr},
      {"3", "--timestart 08:00 --timestop 18:00", nullptr},
      {"4", "", "weekday"},
      {"5", "", "time"},
      {"6", "", "weekday"},
      {"7", "", "weekday"},
      {"8", "--timestart 01:00 --timestop 02:00 --days Mon", nullptr},
      {"o'k", "--timestart 10:00 --timestop 11:00 --days Wed", nullptr},
  };
  for (const Case& c : cases) {
    std::string query =
        "select * from `time_segment` where `tid` = " + Quote(c.tid);
    if (c.refused_column == nullptr) {
      EXPECT_EQ(loader.ConvertTime(query), c.expected) << c.tid;
    } else {
      // Only the prefix up to the colon is compared; it names the table, the segment and the
      // column, and the rest of the reason is left unchecked.
      EXPECT_TRUE(txtest::StartsWith(
          txtest::ThrownMessage([&] { (void)loader.ConvertTime(query); }),
          std::string("time_segment tid ") + c.tid + " column " +
              c.refused_column + ": "))
          << c.tid;
    }
  }
}

TEST_F(ResolveTest, ConvertTimeLogsFailingAndEmptyQueries) {
  EmptyLoader loader;
  std::string result = "x";
  std::string out = txtest::Stdout([&] {
    result = loader.ConvertTime("select * from time_segment where tid = '9'");
  });
  // FindTime gives nullopt when no row matches and ConvertTime turns that into an empty text, so a
  // missing segment is logged and does not throw.
  EXPECT_EQ(result, "");
  EXPECT_EQ(out,
            "rows == 0 for query:select * from time_segment where tid = '9'\n");

  // A window that cannot be read is no "no window": it throws, naming it.
  std::string reason;
  out = txtest::Stdout([&] {
    reason = txtest::ThrownMessage(
        [&] { loader.ConvertTime("select * from no_such_table", "work"); });
  });
  EXPECT_EQ(out, "canot execute query:select * from no_such_table\n");
  // The name passed as second argument appears in quotes in the message; MySQL's own error text,
  // with the table qualified by its database, follows it.
  EXPECT_EQ(reason, "time window lookup failed for \"work\": Table '" +
                        db_->name() + ".no_such_table' doesn't exist");
  txtest::Stdout([&] {
    reason = txtest::ThrownMessage(
        [&] { loader.ConvertTime("select * from no_such_table"); });
  });
  EXPECT_TRUE(txtest::StartsWith(reason, "time window lookup failed: Table"))
      << reason;
}

TEST_F(ResolveTest, ID2PortEntriesAndProtocolTokens) {
  // ID2Port takes a row as a single entry when pgid is not NULL, so the '0' here keeps every row
  // out of the group branch.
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
  // An entry without port or protocol would give no rule: refused, naming
  // the entry and the column.
  struct Case {
    const char* pid;
    // Case 4 shows that only the first and last of the joined protocols give records: a&b&c with
    // port 1 yields a and c. In case 3 the empty text before the & gives none.
    Pairs expected;
    const char* refused_column;
  } cases[] = {
      {"1", {{"tcp", "80"}}, nullptr},
      {"2", {{"tcp", "53"}, {"udp", "53"}}, nullptr},
      {"3", {{"tcp", "22"}}, nullptr},
      {"4", {{"a", "1"}, {"c", "1"}}, nullptr},
      {"5", {}, "port"},
      {"6", {}, "protocol"},
      {"7", {{"tcp", "80"}, {"udp", "81"}}, nullptr},
      {"o'k", {{"udp", "123"}}, nullptr},
      {"x' OR '1'='1", {}, nullptr},  // a quote never widens the statement
  };
  for (const Case& c : cases) {
    // Fresh for each case: when ID2Port throws, the assignment does not happen and nothing from
    // the case before is left.
    std::vector<GeneralRuleLoader::ItemPort> ports;
    std::string message;
    txtest::Stdout([&] {
      message = txtest::ThrownMessage([&] { ports = loader.ID2Port(c.pid); });
    });
    if (c.refused_column == nullptr) {
      EXPECT_EQ(message, "(no exception)") << c.pid;
      EXPECT_EQ(PortPairs(ports), c.expected) << c.pid;
    } else {
      EXPECT_TRUE(txtest::StartsWith(message, std::string("port_segment pid ") +
                                                  c.pid + " column " +
                                                  c.refused_column + ": "))
          << message;
    }
  }
}

TEST_F(ResolveTest, ID2PortExpandsGroupsOneLevel) {
  // A NULL pgid marks a group row, and its members are the rows whose pgid is its pid. Identifier
  // g2 stands in two rows: as a member of 20 and as a group with member 22.
  db_->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('g''1', NULL, NULL, NULL),"
      "('11', 'g''1', 'tcp&udp', '53'),"
      "('12', 'g''1', 'tcp', '80'),"
      "('g3', NULL, NULL, NULL),"
      "('13', 'g3', 'tcp', NULL),"
      "('20', NULL, NULL, NULL),"
      "('g2', '20', 'icmp', '0'),"
      "('g2', NULL, NULL, NULL),"
      "('22', 'g2', 'tcp', '9')");
  EmptyLoader loader;
  std::vector<GeneralRuleLoader::ItemPort> ports;
  std::string out = txtest::Stdout([&] { ports = loader.ID2Port("g'1"); });
  EXPECT_EQ(PortPairs(ports),
            (Pairs{{"tcp", "53"}, {"udp", "53"}, {"tcp", "80"}}));
  // The first line counts the rows of pid g'1, the third counts its members. Protocols are traced
  // as stored, so tcp&udp shows once although it gives two records.
  EXPECT_EQ(out,
            "$$$$$$$$$$$$$$$$$$$$num_rows:1\n"
            "###############pid:g'1\n"
            "##################portnum_rows: 2\n"
            "#####################port:53\n"
            "#####################protocol:tcp&udp\n"
            "#####################port:80\n"
            "#####################protocol:tcp\n");

  // A member without a port is refused, as an entry is.
  std::string message;
  txtest::Stdout([&] {
    message = txtest::ThrownMessage([&] { (void)loader.ID2Port("g3"); });
  });
  // The reason names member 13, not group g3, because AppendPorts reads pid from the member's own
  // row.
  EXPECT_TRUE(
      txtest::StartsWith(message, "port_segment pid 13 column port: \"NULL\""))
      << message;

  // Member g2 of group 20 is also the name of a group: not followed.
  ports = {};
  txtest::Stdout([&] { ports = loader.ID2Port("20"); });
  // Following g2 would have added tcp 9 from row 22.
  EXPECT_EQ(PortPairs(ports), (Pairs{{"icmp", "0"}}));
}

// A group identifier is read whole: cut to 15 characters, or at a zero
// byte, it would expand another group.
TEST_F(ResolveTest, ID2PortGroupIdentifiersAreReadWhole) {
  // The C++ text \\0 reaches MySQL as \0, its escape for a zero byte. Each group identifier has a
  // decoy row whose pgid is the cut form: tcp 23 or udp 69 would show up if the reading stopped
  // early.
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
  // The length 3 is given because a std::string built from the bare literal would stop at the zero
  // byte.
  txtest::Stdout([&] { ports = loader.ID2Port(std::string("n\0z", 3)); });
  EXPECT_EQ(PortPairs(ports), (Pairs{{"udp", "53"}}));
}

TEST_F(ResolveTest, ID2PortLogsUnknownIdentifiersAndEmptyGroups) {
  db_->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('30', NULL, NULL, NULL)");
  EmptyLoader loader;
  std::vector<GeneralRuleLoader::ItemPort> ports;
  // No row matches, so ID2Port returns before it prints a row count, and the log line is the whole
  // output.
  std::string out = txtest::Stdout([&] { ports = loader.ID2Port("99"); });
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(out,
            "rows == 0 for query:select * from port_segment where pid = "
            "'99'\n");

  // A group without members would leave its rules out: refused.
  std::string message;
  out = txtest::Stdout([&] {
    message = txtest::ThrownMessage([&] { ports = loader.ID2Port("30"); });
  });
  // The two trace lines come before the member lookup, and the log line comes just before
  // RequireGood throws.
  EXPECT_TRUE(txtest::StartsWith(
      out,
      "$$$$$$$$$$$$$$$$$$$$num_rows:1\n"
      "###############pid:30\n"
      "rows == 0 for query:select * from port_segment where pgid = '30'\n"))
      << out;
  EXPECT_EQ(message,
            "port_segment pid 30 column pid: \"30\" is a group without "
            "members (no port_segment row has it as pgid): its rules would be "
            "missing, and a missing DROP is wider access; add the group's "
            "members, or remove the group from its services");
}

TEST_F(ResolveTest, ID2L7ApplicationsAndGroups) {
  // The statement at the end of this test explains the results: for g, its own row has a NULL
  // lgid, and NULL != 'NULL' is not true in SQL, so only rows with lgid g match. Row c holds the
  // four letters NULL, which fail the same comparison.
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
    txtest::Stdout([&] { names = loader.ID2L7(c.id); });
    EXPECT_EQ(Names(names), c.expected) << c.id;
  }

  std::string out = txtest::Stdout([&] { loader.ID2L7("zz"); });
  EXPECT_EQ(out,
            "rows == 0 for query:select * from L7_segment where (lid = 'zz' "
            "AND lgid != 'NULL') OR (lgid ='zz')\n");
}

}  // namespace
