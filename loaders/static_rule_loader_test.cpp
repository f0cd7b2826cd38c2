// StaticRuleLoader over a real ip_filter table.
#include "loaders/static_rule_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using Texts = std::vector<std::string>;
using StaticRuleLoaderTest = txtest::PolicyDbTest;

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
    EXPECT_EQ(item.destinationIP, "10.1.1.1#10.1.1.2");
    EXPECT_EQ(item.destinationPort, "80");
    EXPECT_EQ(item.target, std::string("DROP#") + kStaticLogTarget);
    EXPECT_EQ(item.time, "");
  }
  EXPECT_EQ(loader.items[0].protocol, "tcp");
  EXPECT_EQ(loader.items[1].protocol, "udp");

  Texts expected;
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

TEST_F(StaticRuleLoaderTest, ProtocolsOfARow) {
  // The sip column labels each row's items.
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip) VALUES "
      "(1, 'on', 'tcp', 'r1'), (2, 'on', 'tcp&udp', 'r2'),"
      "(3, 'on', 'tcp&udp&icmp', 'r3'), (4, 'on', '&udp', 'r4'),"
      "(5, 'on', '', 'r5'), (6, 'on', NULL, 'r6'), (7, 'on', '&&', 'r7'),"
      "(8, 'on', 'verylongprot&udp', 'r8')");
  StaticRuleLoader loader;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : loader.items) {
    got.emplace_back(item.sourceIP, item.protocol);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"r1", "tcp"},
                     {"r2", "tcp"},
                     {"r2", "udp"},
                     {"r3", "tcp"},
                     {"r3", "icmp"},
                     {"r4", "udp"},
                     {"r8", "verylongprot"},  // kept whole, not cut
                     {"r8", "udp"},
                 }));
}

TEST_F(StaticRuleLoaderTest, TraceLinesPerRow) {
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol) VALUES "
      "(1, 'on', 'tcp'), (2, 'on', 'a&b&c'), (3, 'on', NULL)");
  std::string out = txtest::Stdout([] { StaticRuleLoader loader; });
  std::string traces;
  size_t pos = 0;
  while ((pos = out.find("Protocol", pos)) != std::string::npos) {
    size_t end = out.find('\n', pos);
    traces += out.substr(pos, end + 1 - pos);
    pos = end;
  }
  EXPECT_EQ(traces,
            "Protocol1:tcp\nProtocol2:\n"
            "Protocol1:a\nProtocol2:c\n"
            "Protocol1:\nProtocol2:\n");
}

TEST_F(StaticRuleLoaderTest, LoggingSwitchAndEmptyColumns) {
  const std::string log = kStaticLogTarget;
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action, ifLog) "
      "VALUES (1, 'on', 'tcp', 'on', 'DROP', 'on'),"
      "(2, 'on', 'tcp', 'off', 'DROP', 'off'),"
      "(3, 'on', 'tcp', 'ON', 'DROP', 'ON'),"
      "(4, 'on', 'tcp', 'xonx', 'DROP', 'xonx'),"
      "(5, 'on', 'tcp', 'null', 'DROP', NULL),"
      "(6, 'on', 'tcp', 'noaction', NULL, 'on')");
  StaticRuleLoader loader;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& item : loader.items) {
    got.emplace_back(item.sourceIP, item.target);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"on", "DROP#" + log},
                     {"off", "DROP"},
                     {"ON", "DROP"},
                     {"xonx", "DROP#" + log},
                     {"null", "DROP"},
                     {"noaction", "#" + log},
                 }));
  // Without an action only the log rule is made.
  ASSERT_TRUE(loader.GoFirst());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loader.GoNext());
  EXPECT_EQ(loader.BuildRule(),
            Texts{" fwdpolicy -t filter -p tcp -s noaction -j " + log});
}

TEST_F(StaticRuleLoaderTest, AddressListsPortsAndTime) {
  db_->Exec(
      "INSERT INTO time_segment (tid, tname, time, weekday) VALUES "
      "('5', 'work', '08:00-18:00', '1,2')");
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES "
      "(1, 'on', 'tcp', '1.1.1.1,2.2.2.2', '1-2,80', ',3.3.3.3,', "
      "',80,,90,', 'ACCEPT', '5', 'off'),"
      "(2, 'on', 'udp', NULL, NULL, NULL, NULL, 'ACCEPT', '6', NULL)");
  StaticRuleLoader loader;
  ASSERT_EQ(loader.items.size(), 2u);
  const auto& a = loader.items[0];
  EXPECT_EQ(a.sourceIP, "1.1.1.1#2.2.2.2");
  EXPECT_EQ(a.sourcePort, "80#1:2");
  EXPECT_EQ(a.destinationIP, "#3.3.3.3#");
  EXPECT_EQ(a.destinationPort, "90,80");
  EXPECT_EQ(a.time, "--timestart 08:00 --timestop 18:00 --days Mon,Tue");
  const auto& b = loader.items[1];
  EXPECT_EQ(b.sourceIP, "");
  EXPECT_EQ(b.destinationPort, "");
  EXPECT_EQ(b.time, "");  // segment 6 does not exist

  Texts texts = txtest::AllTexts(loader);
  EXPECT_EQ(texts.size(), 2u * 2 + 1);
  EXPECT_EQ(texts[0],
            " fwdpolicy -t filter -p tcp -s 1.1.1.1 -d 3.3.3.3 --sport 80 "
            "-m multiport --dports 90,80 -m time --timestart "
            "08:00 --timestop 18:00 --days Mon,Tue -j ACCEPT");
  EXPECT_EQ(texts.back(), " fwdpolicy -t filter -p udp -j ACCEPT");
}

TEST_F(StaticRuleLoaderTest, MissingColumnsReadAsEmpty) {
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
    db_->Exec(std::string("RENAME TABLE ") + c.table + " TO moved_away");
    std::string reason;
    std::string out = txtest::Stdout([&] {
      reason = txtest::ThrownMessage([] { StaticRuleLoader loader; });
    });
    EXPECT_EQ(txtest::Lines(out).back(), c.trace) << c.table;
    EXPECT_EQ(reason, std::string(c.reason) + ": Table '" + db_->name() + "." +
                          c.table + "' doesn't exist")
        << c.table;
    db_->Exec(std::string("RENAME TABLE moved_away TO ") + c.table);
  }
}

}  // namespace
