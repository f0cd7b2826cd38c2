// StaticRuleLoader over a real ip_filter table.
#include "loaders/static_rule_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using Texts = std::vector<std::string>;
using StaticRuleLoaderTest = txtest::PolicyDbTest;

// Follows one row through both stages: two protocols give two items, while the two destinations
// and two targets stay packed inside each item and only spread out when the rule texts are built,
// giving 2 x 2 x 2 = 8 texts.
TEST_F(StaticRuleLoaderTest, LoggedRowWithTwoProtocolsAndDestinations) {
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES (1, 'on', 'tcp&udp', '192.168.10.0/24', "
      "'', '10.1.1.1,10.1.1.2', '80', 'DROP', '', 'on')");
  StaticRuleLoader loader;
  ASSERT_EQ(loader.items.size(), 2u);
  for (const auto& item : loader.items) {
    EXPECT_EQ(item.table, "filter");
    EXPECT_EQ(item.chain, "fwdpolicy");
    EXPECT_EQ(item.sourceIP, "192.168.10.0/24");
    EXPECT_EQ(item.sourcePort, "");
    // The stored comma has become '#', which separates alternatives that each get a rule of their
    // own.
    EXPECT_EQ(item.destinationIP, "10.1.1.1#10.1.1.2");
    EXPECT_EQ(item.destinationPort, "80");
    EXPECT_EQ(item.target, std::string("DROP#") + kStaticLogTarget);
    EXPECT_EQ(item.time, "");
  }
  EXPECT_EQ(loader.items[0].protocol, "tcp");
  EXPECT_EQ(loader.items[1].protocol, "udp");

  Texts expected;
  // The loops mirror the order in which the texts come out: protocol varies slowest because it
  // separates the items, then the destination, and the target alternative varies fastest. The
  // comparison is by position, so a change in that order fails here.
  for (const char* protocol : {"tcp", "udp"}) {
    for (const char* dip : {"10.1.1.1", "10.1.1.2"}) {
      std::string head = std::string(" fwdpolicy -t filter -p ") + protocol +
                         " -s 192.168.10.0/24 -d " + dip + " --dport 80 -j ";
      expected.push_back(head + "DROP");
      expected.push_back(head +
                         "LOG --log-level debug --log-prefix \"TARVEX\" "
                         "--log-tcp-options --log-ip-options");
    }
  }
  EXPECT_EQ(txtest::AllTexts(loader), expected);
}

// A row keeps the first and last of its '&'-joined protocols and skips whichever is empty. So
// 'tcp&udp&icmp' loses its middle one, '&udp' gives a single udp item, and rows 5, 6 and 7 (empty,
// NULL, '&&') give no item at all.
TEST_F(StaticRuleLoaderTest, ProtocolsOfARow) {
  // The sip column labels each row's items.
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip) VALUES "
      "(1, 'on', 'tcp', '10.0.0.1'), (2, 'on', 'tcp&udp', '10.0.0.2'),"
      "(3, 'on', 'tcp&udp&icmp', '10.0.0.3'), (4, 'on', '&udp', '10.0.0.4'),"
      "(5, 'on', '', '10.0.0.5'), (6, 'on', NULL, '10.0.0.6'), (7, 'on', '&&', "
      "'10.0.0.7'),"
      "(8, 'on', 'verylongprot&udp', '10.0.0.8')");
  StaticRuleLoader loader;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : loader.items) {
    got.emplace_back(item.sourceIP, item.protocol);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"10.0.0.1", "tcp"},
                     {"10.0.0.2", "tcp"},
                     {"10.0.0.2", "udp"},
                     {"10.0.0.3", "tcp"},
                     {"10.0.0.3", "icmp"},
                     {"10.0.0.4", "udp"},
                     {"10.0.0.8", "verylongprot"},  // kept whole, not cut
                     {"10.0.0.8", "udp"},
                 }));
}

TEST_F(StaticRuleLoaderTest, TraceLinesPerRow) {
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol) VALUES "
      "(1, 'on', 'tcp'), (2, 'on', 'a&b&c'), (3, 'on', NULL)");
  // The constructor does the loading and the printing, so the loader has to be built inside the
  // capture.
  std::string out = txtest::Stdout([] { StaticRuleLoader loader; });
  std::string traces;
  size_t pos = 0;
  while ((pos = out.find("Protocol", pos)) != std::string::npos) {
    size_t end = out.find('\n', pos);
    traces += out.substr(pos, end + 1 - pos);
    // Stops on the newline rather than after it; the next search still moves on, since the label
    // cannot match there.
    pos = end;
  }
  // Both labels are printed before any item is made, so the NULL protocol of row 3 still shows up
  // as two empty lines.
  EXPECT_EQ(traces,
            "Protocol1:tcp\nProtocol2:\n"
            "Protocol1:a\nProtocol2:c\n"
            "Protocol1:\nProtocol2:\n");
}

TEST_F(StaticRuleLoaderTest, LoggingSwitchAndEmptyColumns) {
  // The sip column labels each row's items.
  const std::string log = kStaticLogTarget;
  // Logging is switched on by a case-sensitive search for "on" anywhere in ifLog: 'xonx' therefore
  // logs and 'ON' does not, and NULL reads as empty text. In row 6 the missing action leaves an
  // empty alternative in front of the '#'.
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action, ifLog) "
      "VALUES (1, 'on', 'tcp', '10.0.0.1', 'DROP', 'on'),"
      "(2, 'on', 'tcp', '10.0.0.2', 'DROP', 'off'),"
      "(3, 'on', 'tcp', '10.0.0.3', 'DROP', 'ON'),"
      "(4, 'on', 'tcp', '10.0.0.4', 'DROP', 'xonx'),"
      "(5, 'on', 'tcp', '10.0.0.5', 'DROP', NULL),"
      "(6, 'on', 'tcp', '10.0.0.6', NULL, 'on')");
  StaticRuleLoader loader;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : loader.items) {
    got.emplace_back(item.sourceIP, item.target);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"10.0.0.1", "DROP#" + log},
                     {"10.0.0.2", "DROP"},
                     {"10.0.0.3", "DROP"},
                     {"10.0.0.4", "DROP#" + log},
                     {"10.0.0.5", "DROP"},
                     {"10.0.0.6", "#" + log},
                 }));
  // Without an action only the log rule is made.
  ASSERT_TRUE(loader.GoFirst());
  // Five steps from the first item reach the sixth, row 6. Row 1 has two targets but still counts
  // as one step, because the alternatives belong to a single item.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loader.GoNext());
  EXPECT_EQ(loader.BuildRule(),
            Texts{" fwdpolicy -t filter -p tcp -s 10.0.0.6 -j " + log});
}

TEST_F(StaticRuleLoaderTest, AddressListsPortsAndTime) {
  // The window must exist before the loader runs: a non-empty time that matches no tid is refused
  // instead of being loaded without a time match.
  db_->Exec(
      "INSERT INTO time_segment (tid, tname, time, weekday) VALUES "
      "('5', 'work', '08:00-18:00', '1,2')");
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES "
      "(1, 'on', 'tcp', '1.1.1.1,2.2.2.2', '1-2,80', ',3.3.3.3,', "
      "',80,,90,', 'ACCEPT', '5', 'off'),"
      "(2, 'on', 'udp', NULL, NULL, NULL, NULL, 'ACCEPT', NULL, NULL)");
  StaticRuleLoader loader;
  ASSERT_EQ(loader.items.size(), 2u);
  const auto& a = loader.items[0];
  EXPECT_EQ(a.sourceIP, "1.1.1.1#2.2.2.2");
  // The range is rewritten from 1-2 to 1:2 and becomes an alternative separate from the single
  // port, which comes first.
  EXPECT_EQ(a.sourcePort, "80#1:2");
  // Stray commas turn into '#' as well. The empty elements stay in the item and drop out when the
  // rules are built.
  EXPECT_EQ(a.destinationIP, "#3.3.3.3#");
  // Single ports stay together in one comma-joined alternative, here in reverse order, and the
  // empty elements of ',80,,90,' are gone.
  EXPECT_EQ(a.destinationPort, "90,80");
  EXPECT_EQ(a.time, "--timestart 08:00 --timestop 18:00 --days Mon,Tue");
  const auto& b = loader.items[1];
  EXPECT_EQ(b.sourceIP, "");
  EXPECT_EQ(b.destinationPort, "");
  EXPECT_EQ(b.time, "");  // no time segment

  Texts texts = txtest::AllTexts(loader);
  // Row 1 gives two sources times two source-port alternatives (80 and 1:2), with one destination
  // and one multiport list; row 2 adds a single rule.
  EXPECT_EQ(texts.size(), 2u * 2 + 1);
  EXPECT_EQ(texts[0],
            " fwdpolicy -t filter -p tcp -s 1.1.1.1 -d 3.3.3.3 --sport 80 "
            "-m multiport --dports 90,80 -m time --timestart "
            "08:00 --timestop 18:00 --days Mon,Tue -j ACCEPT");
  EXPECT_EQ(texts.back(), " fwdpolicy -t filter -p udp -j ACCEPT");
}

// A list longer than the 1,023 characters once read is read whole: no
// address is cut into another one, none is lost; blanks around the commas
// are dropped.
TEST_F(StaticRuleLoaderTest, LongListsAreReadWhole) {
  std::string list;
  std::vector<std::string> addresses;
  // Ten entries of 14 characters and 57 of 15 make exactly 995, so the loop ends with 67
  // addresses.
  while (list.size() < 995) {
    addresses.push_back("198.51.100." + std::to_string(addresses.size() % 200));
    list += addresses.back() + ", ";
  }
  // The old cut fell inside this address: 203.0.113.25, another host.
  list.resize(1011, ' ');
  // This address starts at offset 1011, so a limit of 1,023 characters would leave room for 12 of
  // its 13 characters and produce a different valid address.
  addresses.push_back("203.0.113.250");
  list += "203.0.113.250 , 192.0.2.1";
  addresses.push_back("192.0.2.1");
  ASSERT_GT(list.size(), 1023u);
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
      "(1, 'on', 'tcp', '" +
      list + "', 'DROP')");
  StaticRuleLoader loader;
  ASSERT_EQ(loader.items.size(), 1u);
  // Each source element as stored, its blanks included (they only separate
  // words of the rule).
  std::string joined = list;
  std::replace(joined.begin(), joined.end(), ',', '#');
  EXPECT_EQ(loader.items[0].sourceIP, joined);
  // Compares the number of elements, 67 + 2 = 69, so a lost or split address would show.
  EXPECT_EQ(GeneralRuleLoader::GeneralGet(joined).size(), addresses.size());
}

TEST_F(StaticRuleLoaderTest, MissingColumnsReadAsEmpty) {
  // With no time column the identifier reads as empty, which asks for no window; with no ifLog the
  // row is not logged, and with no sport the rule has no source port match.
  db_->Exec(
      "ALTER TABLE ip_filter DROP COLUMN sport, DROP COLUMN ifLog, "
      "DROP COLUMN time;"
      "INSERT INTO ip_filter (fid, active, protocol, dport, action) VALUES "
      "(1, 'on', 'tcp', '80', 'DROP')");
  StaticRuleLoader loader;
  EXPECT_EQ(txtest::AllTexts(loader),
            Texts{" fwdpolicy -t filter -p tcp --dport 80 -j DROP"});
}

// A statement that cannot run fails the loader after its trace: a filter is
// never loaded with rows or windows missing.
TEST_F(StaticRuleLoaderTest, FailingStatementsThrowTheirReason) {
  // Row 1 is read first, so its tid '3' is the one named in the time_segment case. The lookup
  // itself fails there, before the absence of such a window could be refused.
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, time) VALUES "
      "(1, 'on', 'tcp', '3'), (2, 'on', 'tcp', '')");
  const struct {
    const char* table;
    const char* trace;   // the last line written
    const char* reason;  // before ": " and the server's message
  } cases[] = {
      {"ip_filter",
       "canot execute query:SELECT * FROM ip_filter WHERE `active` = 'on' "
       "order by fid",
       "filter table lookup failed"},
      {"time_segment",
       "canot execute query:select * from `time_segment` where `tid` = '3'",
       "time window lookup failed for \"3\""},
  };
  for (const auto& c : cases) {
    // Renaming the table away makes the statement fail on the server while the connection stays
    // good.
    db_->Exec(std::string("RENAME TABLE ") + c.table + " TO moved_away");
    std::string reason;
    std::string out = txtest::Stdout([&] {
      reason = txtest::ThrownMessage([] { StaticRuleLoader loader; });
    });
    EXPECT_EQ(txtest::Lines(out).back(), c.trace) << c.table;
    EXPECT_EQ(reason, std::string(c.reason) + ": Table '" + db_->name() + "." +
                          c.table + "' doesn't exist")
        << c.table;
    // The name has to be restored before the next case, which needs ip_filter readable to get as
    // far as the time lookup.
    db_->Exec(std::string("RENAME TABLE moved_away TO ") + c.table);
  }
}

}  // namespace
