#include "loaders/user_rule_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loaders/l7_step.h"
#include "loaders/service_step.h"
#include "plugin/exception.h"
#include "tests/support/harness.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using Words = std::vector<std::string>;

// A field can hold a comma list, since commas do not separate here; that is left to the caller.
// The splitter returns as many fields as there are, be it none or six, and leaves the count of
// four to the loader.
TEST(PolicyRecordTest, FieldSplit) {
  const struct {
    const char* line;
    Words fields;
  } cases[] = {
      {"web,mail worktime,weekend DROP 1\r\n",
       {"web,mail", "worktime,weekend", "DROP", "1"}},
      {"web  DROP 1\r\n", {"web", "DROP", "1"}},  // empty time shifts fields
      {"  a \r b\n", {"a", "b"}},
      {"a\tb c", {"a\tb", "c"}},  // only blank, CR and LF separate
      {"\r\n", {}},
      {"a b c d e f", {"a", "b", "c", "d", "e", "f"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPolicyRecord(c.line), c.fields) << c.line;
  }
}

// The first line is longer than the limit by "tail x" and its line end. The first record stops at
// exactly kPolicyRecordLimit characters without a line feed, and the remainder comes back as a
// record of its own, with no character lost between them.
TEST(PolicyRecordTest, ReadCutsLongLinesIntoTwoRecords) {
  txtest::TempDir dir;
  const std::string path = dir.path() + "/policy";
  const std::string first(kPolicyRecordLimit, 's');
  // The last line has no line feed, yet it has to be returned as a record.
  txtest::WriteFile(path, first + "tail x\r\nweb t DROP 1\r\nlast");
  FILE* file = std::fopen(path.c_str(), "r");
  // ASSERT stops the test here, as the reader below must not be given a null stream.
  ASSERT_NE(file, nullptr);
  Words records;
  std::string line;
  while (ReadPolicyRecord(file, &line)) records.push_back(line);
  std::fclose(file);
  EXPECT_EQ(records, (Words{first, "tail x\r\n", "web t DROP 1\r\n", "last"}));
}

// Dashes and commas both separate, and runs of them count as one. The first piece is the start and
// the second the end, so in "--08:00-,,18:00,x" the x is ignored. A piece that is not there reads
// as empty: "0800" has a start but no end.
TEST(L7WindowTest, FirstWindowOfTheTimeText) {
  const struct {
    const char* time;
    const char* start;
    const char* end;
  } cases[] = {
      {"08:00-18:00", "08:00", "18:00"},
      {"08:00-12:00,14:00-18:00", "08:00", "12:00"},
      {"--08:00-,,18:00,x", "08:00", "18:00"},
      {"0800", "0800", ""},
      {"08:00-", "08:00", ""},
      {"", "", ""},
      {"---", "", ""},
  };
  for (const auto& c : cases) {
    L7Window window = FirstWindow(c.time);
    EXPECT_EQ(window.start, c.start) << c.time;
    EXPECT_EQ(window.end, c.end) << c.time;
  }
}

TEST(ServiceItemTest, EntriesMacMatchAndItemShapes) {
  // A type of "1" negates, "0" or empty does not, anything else is
  // refused; blanks around the address stay in the rule text (they only
  // separate its words), the address between them is checked.
  const struct {
    const char* type;
    const char* segment;
    const char* address;  // nullptr: refused with `message`
    bool negated;
    const char* message;
  } entries[] = {
      {"1", "10.1.0.0/16", "10.1.0.0/16", true, ""},
      {"0", "10.1.0.0/16", "10.1.0.0/16", false, ""},
      {"", "10.1.0.0/16", "10.1.0.0/16", false, ""},
      {"0", " 10.20.0.0/16\t", " 10.20.0.0/16\t", false, ""},
      {"1", "  10.0.0.1-10.0.0.9 ", "  10.0.0.1-10.0.0.9 ", true, ""},
      {"01", "10.1.0.0/16", nullptr, false,
       "ip_segment ipid 7 column type: \"01\" is not a segment type (0 "
       "plain, 1 negated: every destination but the segment); write 0, 1, "
       "or leave it empty"},
      {"1 ", "10.1.0.0/16", nullptr, false,
       "ip_segment ipid 7 column type: \"1 \" is not a segment type (0 "
       "plain, 1 negated: every destination but the segment); write 0, 1, "
       "or leave it empty"},
      {" 1", "10.1.0.0/16", nullptr, false,
       "ip_segment ipid 7 column type: \" 1\" is not a segment type (0 "
       "plain, 1 negated: every destination but the segment); write 0, 1, "
       "or leave it empty"},
      {"0", "10.1.0.0 /16", nullptr, false,
       "ip_segment ipid 7 column ipsegment: \"10.1.0.0 /16\" holds a blank "
       "inside an address; mend the row"},
  };
  for (const auto& e : entries) {
    if (e.address == nullptr) {
      EXPECT_EQ(txtest::ThrownMessage(
                    [&] { DestinationEntry("7", e.type, e.segment); }),
                e.message);
      continue;
    }
    Destination d = DestinationEntry("7", e.type, e.segment);
    EXPECT_EQ(d.address, e.address) << e.segment;
    EXPECT_EQ(d.negated, e.negated) << e.type;
  }

  for (const char* mac : {"", "-", "-t", "-T"}) {
    EXPECT_EQ(ItemMacMatch(mac, false), "") << mac;
  }
  EXPECT_EQ(ItemMacMatch("-tz", false), "-m mac --mac-source -tz");
  EXPECT_EQ(ItemMacMatch("00:11", true), "");

  ItemShape shape{0, "1.2.3.4", "XDROPX", "T", "M"};
  GeneralRuleLoader::Item item = UserItem(shape, {"d", true}, "80", "tcp");
  EXPECT_EQ(item.destinationIP, "d");
  EXPECT_TRUE(item.destinationNegated);
  EXPECT_EQ(item.table, "filter");
  EXPECT_EQ(item.chain, "useraccess");
  EXPECT_EQ(item.target, "DROP");
  EXPECT_EQ(item.sourceIP, "1.2.3.4");
  EXPECT_EQ(item.time, "T");
  EXPECT_EQ(item.other, "M");
  // A login by MAC alone: no "-s -t"; without a MAC match no rule could
  // name the user, and the item is refused.
  for (const char* ip : {"-t", ""}) {
    ItemShape by_mac{0, ip, "DROP", "", "-m mac --mac-source 00:11"};
    EXPECT_EQ(UserItem(by_mac, {"d"}, "", "").sourceIP, "") << ip;
    EXPECT_THROW(UserItem(ItemShape{0, ip, "DROP", "", ""}, {"d"}, "", ""),
                 Exception)
        << ip;
  }
  shape.action = "drop";
  EXPECT_EQ(UserItem(shape, {"d"}, "", "").target, "ACCEPT");
  shape.auth = 1;
  item = UserItem(shape, {"d"}, "", "");
  EXPECT_FALSE(item.destinationNegated);
  EXPECT_EQ(item.table, "mangle");
  EXPECT_EQ(item.chain, "authmangle");
  EXPECT_EQ(item.target, "MARK --set-mark 0x1");
}

// One line per item: the fields the user loader fills, '|'-joined; a
// negated destination shown with "!" in front.
Words ItemTexts(const GeneralRuleLoader& loader) {
  Words texts;
  for (const auto& i : loader.items) {
    // The joined text is empty only if all five fields are, so one check covers every field that
    // is left out of the line below.
    EXPECT_EQ(
        i.sourcePort + i.l7Dir + i.l7Protocol + i.inInterface + i.outInterface,
        "");
    texts.push_back(i.table + "|" + i.chain + "|" + i.sourceIP + "|" +
                    (i.destinationNegated ? "!" : "") + i.destinationIP + "|" +
                    i.destinationPort + "|" + i.protocol + "|" + i.target +
                    "|" + i.time + "|" + i.other);
  }
  return texts;
}

// The options made from the segment 'worktime' of the fixture: its hours 08:00-18:00 and the
// weekdays 1 to 5, where 1 is Monday.
const char kWorktime[] =
    "--timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri";

// Gives every test the user user1 and three time segments, but no service and no policy; a test
// adds these itself.
class UserRuleLoaderTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    // Writing this file creates the policy directory, without which the loader cannot write its
    // policy file and throws.
    root_.Write("/var/tarvex/userconf/.keep", "");
    // The segments differ in what they lack: 'weekend' has days but no hours, and "it's" has hours
    // but no days. The quote in that name must survive in every statement that looks it up.
    db_->Exec(
        "INSERT INTO account VALUES ('user1', 'on', 'on', '1');"
        "INSERT INTO time_segment VALUES ('1', 'worktime', '08:00-18:00', "
        "'1,2,3,4,5'), ('2', 'weekend', NULL, '0,6'), ('3', 'it''s', "
        "'01:00-02:00', NULL)");
  }

  // The arguments are pasted into the statement as they are, so a caller has to double a quote:
  // "it''s" is stored as it's.
  void Policy(const std::string& service, const std::string& time,
              const std::string& action = "DROP") {
    db_->Exec(
        "INSERT INTO user_policy (user, service, time, action) VALUES "
        "('user1', '" +
        service + "', '" + time + "', '" + action + "')");
  }

  // Builds a new loader on every call, so a test can change settings or tables between two calls
  // and compare the results. The default mode 1 is a login.
  Words Items(const std::string& ip = "192.168.1.10",
              const std::string& mac = "00:11:22:33:44:55", int mode = 1) {
    UserRuleLoader loader("user1", ip, mac, mode);
    return ItemTexts(loader);
  }
};

// One destination with two port rows gives two items, which differ only in the port and follow the
// order of the rows.
TEST_F(UserRuleLoaderTest, WorkedExampleAndItsVariants) {
  db_->Exec(
      "INSERT INTO service VALUES (1, 'web');"
      "INSERT INTO service_policy VALUES (1, 'ip', '7'), (1, 'port', '3');"
      "INSERT INTO ip_segment VALUES ('7', '0', '0', '10.1.0.0/16');"
      "INSERT INTO port_segment VALUES ('3', 'g', 'tcp', '80'), "
      "('3', 'g', 'tcp', '443')");
  Policy("web", "worktime");
  const std::string tail = std::string("|DROP|") + kWorktime +
                           "|-m mac --mac-source 00:11:22:33:44:55";
  const Words expected = {
      "filter|useraccess|192.168.1.10|10.1.0.0/16|80|tcp" + tail,
      "filter|useraccess|192.168.1.10|10.1.0.0/16|443|tcp" + tail,
  };
  // The last field of each line is the MAC match; it is there because a MAC is given and neither
  // of the settings files below exists yet.
  EXPECT_EQ(Items(), expected);
  // Logout builds the same items.
  EXPECT_EQ(Items("192.168.1.10", "00:11:22:33:44:55", 0), expected);
  // The record on disk has the four fields the loader asks for, with names in place of numbers,
  // and ends in CR and LF.
  EXPECT_EQ(root_.Read("/var/tarvex/userconf/user1_192.168.1.10"),
            "web worktime DROP 1\r\n");

  // The companion module enabled: no MAC match. Authentication on: marks.
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
  // Both settings act at once: DROP gives way to the mark in the mangle table, and the last field
  // is empty although a MAC is still passed.
  EXPECT_EQ(Items(),
            (Words{
                "mangle|authmangle|192.168.1.10|10.1.0.0/16|80|tcp|MARK "
                "--set-mark 0x1|" +
                    std::string(kWorktime) + "|",
                "mangle|authmangle|192.168.1.10|10.1.0.0/16|443|tcp|MARK "
                "--set-mark 0x1|" +
                    std::string(kWorktime) + "|",
            }));
}

TEST_F(UserRuleLoaderTest, ServiceShapes) {
  db_->Exec(
      "INSERT INTO service VALUES (1, 'big'), (2, 'portonly'), (3, 'noport'),"
      " (4, 'grp'), (5, 'app'), (6, 'both'), (7, 'it''s');"
      // big: three destinations x two port rows x two ports.
      "INSERT INTO service_policy VALUES (1, 'ip', 'a'), (1, 'ip', 'b'), "
      "(1, 'port', 'p1'), (1, 'port', 'p2'), (1, 'ip', 'c'),"
      "(2, 'port', 'p1'), (3, 'ip', 'a'), (3, 'port', 'none'),"
      "(4, 'ip', 'g'), (5, 'L7', 'l1'), (5, 'ip', 'a'),"
      "(7, 'ip', 'n');"
      "INSERT INTO ip_segment VALUES ('a', '0', '0', '10.0.0.1'), "
      "('b', '0', '1', '10.0.0.2'), ('c', '0', '0', '10.0.0.3'),"
      "('g', NULL, '0', 'ignored'), ('m1', 'g', '0', '10.2.0.1-10.2.0.9'),"
      "('m2', 'g', '1', '10.3.0.0/16'), ('empty', NULL, '0', ''),"
      "('n', '0', '0', '10.9.9.9');"
      "INSERT INTO port_segment VALUES ('p1', 'x', 'tcp&udp', '53'),"
      " ('p2', 'x', 'tcp', '80:90');"
      "INSERT INTO L7_segment VALUES ('l1', 'x', 'ssh', '0')");
  Policy("big", "worktime", "ACCEPT");
  Policy("portonly", "weekend");
  Policy("grp,app", "it''s");
  Words items = Items("10.0.0.9", "-t");

  const std::string w = std::string("|ACCEPT|") + kWorktime + "|";
  Words expected;
  for (const char* dest : {"10.0.0.1", "!10.0.0.2", "10.0.0.3"}) {
    expected.push_back(std::string("filter|useraccess|10.0.0.9|") + dest +
                       "|53|tcp" + w);
    expected.push_back(std::string("filter|useraccess|10.0.0.9|") + dest +
                       "|53|udp" + w);
  }
  for (const char* dest : {"10.0.0.1", "!10.0.0.2", "10.0.0.3"}) {
    expected.push_back(std::string("filter|useraccess|10.0.0.9|") + dest +
                       "|80:90|tcp" + w);
  }
  const std::string weekend = "|DROP| --days Sun,Sat|";
  expected.push_back("filter|useraccess|10.0.0.9||53|tcp" + weekend);
  expected.push_back("filter|useraccess|10.0.0.9||53|udp" + weekend);
  const std::string quoted = "|DROP|--timestart 01:00 --timestop 02:00|";
  expected.push_back("filter|useraccess|10.0.0.9|10.2.0.1-10.2.0.9||" + quoted);
  expected.push_back("filter|useraccess|10.0.0.9|!10.3.0.0/16||" + quoted);
  // app: its L7 row appends nothing, its ip row one address item.
  expected.push_back("filter|useraccess|10.0.0.9|10.0.0.1||" + quoted);
  EXPECT_EQ(items, expected);
}

TEST_F(UserRuleLoaderTest, RecordOrderAndQuotedNames) {
  db_->Exec(
      "INSERT INTO service VALUES (1, 'web'), (2, 'ma''il');"
      "INSERT INTO service_policy VALUES (1, 'ip', 'w'), (2, 'ip', 'm');"
      "INSERT INTO ip_segment VALUES ('w', '0', '0', '1.1.1.1'), "
      "('m', '0', '0', '2.2.2.2')");
  Policy("web,ma''il", "worktime,it''s");
  const std::string head = "filter|useraccess|192.168.1.10|";
  const std::string mac = "|-m mac --mac-source 00:11:22:33:44:55";
  const std::string quoted = "|||DROP|--timestart 01:00 --timestop 02:00";
  // Time name by time name, within one service by service.
  EXPECT_EQ(Items(), (Words{
                         head + "1.1.1.1|||DROP|" + kWorktime + mac,
                         head + "2.2.2.2|||DROP|" + kWorktime + mac,
                         head + "1.1.1.1" + quoted + mac,
                         head + "2.2.2.2" + quoted + mac,
                     }));
}

TEST_F(UserRuleLoaderTest, NothingIsDroppedBeyondTheOldArrayLimits) {
  // 300 destinations stored in all 64 characters of their column (the
  // address padded with blanks), and 130 service names in one record: every
  // pair becomes an item.
  std::string members = "INSERT INTO ip_segment VALUES ('grp', NULL, '0', '')";
  for (int i = 0; i < 300; ++i) {
    std::string segment = "10.0." + std::to_string(i / 250) + "." +
                          std::to_string(i % 250) + "/32";
    segment.insert(0, std::string(i % 2 ? 40 : 0, ' '));
    segment += std::string(64 - segment.size(), ' ');
    members +=
        ", ('m" + std::to_string(i) + "', 'grp', '1', '" + segment + "')";
  }
  std::string services;
  for (int i = 0; i < 130; ++i) services += "many,";
  db_->Exec(
      "INSERT INTO service VALUES (1, 'many');"
      "INSERT INTO service_policy VALUES (1, 'ip', 'grp');" +
      members);
  Policy(services, "worktime");
  Words items = Items();
  ASSERT_EQ(items.size(), 300u * 130u);
  // The last member, negated, its address with its blanks (they only
  // separate words of the rule).
  std::string last = std::string(40, ' ') + "10.0.1.49/32";
  last += std::string(64 - last.size(), ' ');
  EXPECT_EQ(items.back(), std::string("filter|useraccess|192.168.1.10|!") +
                              last + "|||DROP|" + kWorktime +
                              "|-m mac --mac-source 00:11:22:33:44:55");
}

// The address goes into the file name unchanged, so these cases show which addresses reach the
// disk at all and what happens when the file cannot be created.
TEST_F(UserRuleLoaderTest, FileNamesAndMissingFiles) {
  db_->Exec(
      "INSERT INTO service VALUES (1, 'web');"
      "INSERT INTO service_policy VALUES (1, 'ip', 'w');"
      "INSERT INTO ip_segment VALUES ('w', '0', '0', '1.1.1.1')");
  Policy("web", "worktime");
  // "-t" is part of the file name as it stands (a login by MAC alone).
  EXPECT_EQ(Items("-t", "00:11:22:33:44:55").size(), 1u);
  EXPECT_EQ(root_.Read("/var/tarvex/userconf/user1_-t"),
            "web worktime DROP 1\r\n");
  // A '/' in the address: no file, no items.
  EXPECT_TRUE(Items("../../x", "-t").empty());
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/var/tarvex/x")));
  // No policy directory: nothing written or read; the loader fails.
  std::filesystem::remove_all(root_.Path("/var/tarvex/userconf"));
  std::string reason;
  std::string out =
      txtest::Stdout([&] { reason = txtest::ThrownMessage([&] { Items(); }); });
  const std::string file =
      root_.Path("/var/tarvex/userconf/user1_192.168.1.10");
  // The reason names the real path below the test's root and ends with the system's own error
  // text.
  EXPECT_EQ(reason, "cannot write " + file + ": No such file or directory");
  // The positive result is printed before the constructor throws, so both the failed open and the
  // number 1 appear in the trace.
  EXPECT_TRUE(txtest::Contains(out, "\topen file " + file +
                                        " error!\nget_userpolicy() return "
                                        "error:1\n"))
      << out;
}

// Every lookup of the loader that cannot run fails it with its reason,
// right after its "canot execute query:" trace; none reads as "no rows".
TEST_F(UserRuleLoaderTest, EachFailingLookupThrowsItsReason) {
  // The rows are chosen so that one run passes through every lookup: web has an address and a port
  // row, and apps has a layer-7 group whose member is ftp. Without them a hidden table would go
  // unnoticed.
  db_->Exec(
      "INSERT INTO service VALUES (1, 'web'), (2, 'apps');"
      "INSERT INTO service_policy VALUES (1, 'ip', 'w'), (1, 'port', '3'),"
      " (2, 'L7', 'grp');"
      "INSERT INTO ip_segment VALUES ('w', '0', '0', '1.1.1.1');"
      "INSERT INTO port_segment VALUES ('3', '0', 'tcp', '80');"
      "INSERT INTO L7_segment VALUES ('grp', 'NULL', 'group', '0'),"
      " ('f', 'grp', 'ftp', '1')");
  Policy("web,apps", "worktime");
  const struct {
    const char* table;
    const char* statement;  // begins the statement of the trace
    const char* reason;     // before ": " and the server's message
  } cases[] = {
      {"user_policy", "select * from user_policy where user = 'user1'",
       "policy lookup failed"},
      {"account", "select user_policy.*, account.* from user_policy",
       "policy lookup failed"},
      {"service", "select * from service, service_policy where",
       "service lookup failed for \"web\""},
      {"ip_segment", "select * from service, service_policy, ip_segment",
       "address lookup failed for \"web\""},
      {"time_segment", "select * from time_segment where tname = 'worktime'",
       "time window lookup failed for \"worktime\""},
      {"port_segment", "select * from port_segment where pid = '3'",
       "port segment lookup failed for \"3\""},
      {"L7_segment", "select * from L7_segment where (lid = 'grp'",
       "application lookup failed for \"grp\""},
      {"l7rule", "insert into l7rule", "schedule insert failed for \"ftp\""},
  };
  for (const auto& c : cases) {
    // One table at a time is hidden and then put back, so that the lookups before the failing one
    // still succeed and the loader gets as far as the case intends.
    db_->Exec(std::string("RENAME TABLE ") + c.table + " TO moved_away");
    std::string reason;
    // Items throws inside the captured call, and the message is taken there, so the output up to
    // the failure is kept.
    std::string out = txtest::Stdout(
        [&] { reason = txtest::ThrownMessage([&] { Items(); }); });
    const Words lines = txtest::Lines(out);
    // Guards the lines.back() below, which must not be called on an empty list.
    ASSERT_FALSE(lines.empty()) << c.table;
    EXPECT_TRUE(txtest::StartsWith(
        lines.back(), std::string("canot execute query:") + c.statement))
        << c.table << ": " << lines.back();
    EXPECT_EQ(reason, std::string(c.reason) + ": Table '" + db_->name() + "." +
                          c.table + "' doesn't exist")
        << c.table;
    db_->Exec(std::string("RENAME TABLE moved_away TO ") + c.table);
  }
  // And the delete at logout.
  db_->Exec("RENAME TABLE l7rule TO moved_away");
  // Mode 0 takes the logout path, which deletes rows where a login inserts them; its reason names
  // the user's address and not an application. Only the beginning is compared, up to the server's
  // message.
  EXPECT_TRUE(txtest::StartsWith(
      txtest::ThrownMessage(
          [&] { txtest::Stdout([&] { Items("192.168.1.10", "-t", 0); }); }),
      "schedule delete failed for \"192.168.1.10\": Table "));
}

// The settings name a socket that does not exist, so the connection fails before any statement can
// run.
TEST_F(UserRuleLoaderTest, NoConnectionThrows) {
  root_.Write("/var/tarvex/mysql/settings", "SOCKET=/nonexistent/sock\n");
  try {
    UserRuleLoader loader("user1", "1.2.3.4", "-t", 1);
    // Reached only if the constructor returns without throwing.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "canot open mysql connection");
  }
}

}  // namespace
