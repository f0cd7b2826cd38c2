// The static filter and traffic-class commands end to end: txhost, the
// plug-in, a private policy database, and either the executor's record mode
// or real iptables inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::GatewayRoot;
using txtest::ProcessResult;
using txtest::WithCommit;
using Lines = std::vector<std::string>;

// Everything that follows "-j " in a log rule. Recorded lines are compared as text, so the option
// order and the quotes round the prefix count here, although iptables lists the same rule in
// another form.
const char kLog[] =
    "LOG --log-level debug --log-prefix \"TARVEX\" --log-tcp-options "
    "--log-ip-options";

// An active, logged row with two protocols and two destinations.
const char kLoggedRow[] =
    "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
    "action, time, ifLog) VALUES (1, 'on', 'tcp&udp', '192.168.10.0/24', '', "
    "'10.1.1.1,10.1.1.2', '80', 'DROP', '', 'on')";

// Expands kLoggedRow by hand in the order the loader must keep: protocol outermost, then
// destination, then DROP before LOG. Two protocols times two destinations times two targets gives
// eight lines, and the same list serves load and unload with only the prefix changed.
Lines LoggedRowLines(const std::string& prefix) {
  Lines lines;
  for (const char* protocol : {"tcp", "udp"}) {
    for (const char* dip : {"10.1.1.1", "10.1.1.2"}) {
      // Callers pass a prefix that ends in a space, so "iptables -A " gives "iptables -A
      // fwdpolicy" with two spaces. The recorded lines have both, and the comparison is exact.
      std::string head = prefix + " fwdpolicy -t filter -p " + protocol +
                         " -s 192.168.10.0/24 -d " + dip + " --dport 80 -j ";
      lines.push_back(head + "DROP");
      lines.push_back(head + kLog);
    }
  }
  return lines;
}

// The reply line that txhost writes to standard error, "reply: " and all.
std::string Reply(const ProcessResult& r) {
  return "reply: " + txtest::ReplyOf(r);
}

// Runs commands against the private database of the base class. Record() captures what a command
// queues without touching netfilter; the namespace tests call RunTxhost directly with no record
// path, so that the rules are really applied.
class StaticMarkTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override { record_ = record_dir_.path() + "/record"; }

  // Runs `command` through txhost in record mode; *recorded gets what was
  // queued by this run alone.
  ProcessResult Record(const std::string& command, Lines* recorded) {
    // The record file is shared by all calls in a test. A failing command may queue nothing, and
    // lines left from the call before would then be read as its own.
    std::remove(record_.c_str());
    ProcessResult r = txtest::RunTxhost({command}, root_,
                                        {{"TARVEX_IPBATCH_RECORD", record_}});
    *recorded = txtest::RecordedLines(record_);
    return r;
  }

  txtest::TempDir record_dir_;
  std::string record_;
};

TEST_F(StaticMarkTest, StaticLoggedRowLoadAndUnload) {
  db_->Exec(kLoggedRow);
  Lines recorded;
  ProcessResult r = Record("loadstaticrules", &recorded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reply(r), "reply: Load Static Rules.");
  EXPECT_EQ(recorded, WithCommit(LoggedRowLines("iptables -A ")));
  // The '&' in the protocol column separates values, and standard output numbers them from 1 in
  // column order.
  EXPECT_NE(r.out.find("Protocol1:tcp\nProtocol2:udp\n"), std::string::npos)
      << r.out;

  r = Record("unloadstaticrules", &recorded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reply(r), "reply: Unload Static Rules.");
  EXPECT_EQ(recorded, WithCommit(LoggedRowLines("iptables -D ")));
}

// The rows are inserted out of order, so insertion order cannot pass for fid order: 10, 20 and 30
// come out, with fid 20 giving one rule for each of its two sources. Fid 25 is off, and fid 15 is
// active but has an empty protocol, which yields no rule.
TEST_F(StaticMarkTest, StaticRowsByAscendingFidActiveOnly) {
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
      "(30, 'on', 'tcp', '3.3.3.3', 'ACCEPT'),"
      "(10, 'on', 'udp', '1.1.1.1', 'DROP'),"
      "(25, 'off', 'tcp', '9.9.9.9', 'DROP'),"
      "(20, 'on', 'icmp', '2.2.2.2,2.2.2.3', 'ACCEPT'),"
      "(15, 'on', '', '5.5.5.5', 'DROP')");
  Lines recorded;
  ProcessResult r = Record("loadstaticrules", &recorded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(recorded,
            WithCommit({
                "iptables -A  fwdpolicy -t filter -p udp -s 1.1.1.1 -j DROP",
                "iptables -A  fwdpolicy -t filter -p icmp -s 2.2.2.2 -j ACCEPT",
                "iptables -A  fwdpolicy -t filter -p icmp -s 2.2.2.3 -j ACCEPT",
                "iptables -A  fwdpolicy -t filter -p tcp -s 3.3.3.3 -j ACCEPT",
            }));
}

// A NULL in the active column counts as not active, just as 'off' does. Finding no rows is a
// success, and the batch still ends with its commit.
TEST_F(StaticMarkTest, StaticWithoutActiveRowsOnlyCommits) {
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, action) VALUES "
      "(1, 'off', 'tcp', 'DROP'), (2, NULL, 'tcp', 'DROP')");
  Lines recorded;
  ProcessResult r = Record("loadstaticrules", &recorded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reply(r), "reply: Load Static Rules.");
  EXPECT_EQ(recorded, Lines{"commit"});
}

// Doubled quotes in the SQL literals store one quote each, so row 1 holds zz' OR tid='t1. Were
// that quote to end the string in the lookup, the condition would match segment t1 and the rule
// would get the wrong hours.
TEST_F(StaticMarkTest, QuoteInTimeIdentifierDoesNotChangeTheStatement) {
  db_->Exec(
      "INSERT INTO time_segment (tid, tname, time, weekday) VALUES "
      "('t1', 'work', '08:00-18:00', '1'), ('o''k', 'q', '01:00-02:00', '2');"
      "INSERT INTO ip_filter (fid, active, protocol, action, time) VALUES "
      "(1, 'on', 'tcp', 'DROP', 'zz'' OR tid=''t1'),"
      "(2, 'on', 'udp', 'DROP', 'o''k')");
  // The quoted identifier finds no window (the quote stays data): a time
  // that names nothing is refused, naming the row; nothing is applied.
  Lines recorded;
  ProcessResult r = Record("loadstaticrules", &recorded);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(Reply(r),
            "reply: Load Static Rules Fail!ip_filter fid 1 column time: \"zz' "
            "OR tid='t1\" names no time_segment row (tid): the rule would be "
            "missing or run at other times; correct the name, or add the "
            "time_segment row");
  // Not even a commit is recorded, unlike a load without active rows. Row 2 names an existing
  // segment, o'k, yet the bad row 1 stops it too: the load is all or nothing.
  EXPECT_EQ(recorded, Lines{});
  EXPECT_NE(r.out.find("rows == 0 for query:select * from `time_segment` "
                       "where `tid` = 'zz\\' OR tid=\\'t1'\n"),
            std::string::npos)
      << r.out;
}

TEST_F(StaticMarkTest, UnreachableDatabaseFailsFast) {
  root_.Write("/var/tarvex/mysql/settings",
              "SOCKET=" + root_.path() + "/no/such/mysql.sock\n");
  // Both mark files exist here because a missing one has its own reply; with them in place the
  // mark commands get as far as the database connection.
  WriteMarkFiles("GREEN_DEV=eth0\n", "1=1:10\n");
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"loadstaticrules",
       "reply: Load Static Rules Fail!canot open mysql connection"},
      {"unloadstaticrules",
       "reply: Unload Static Rules Fail!canot open mysql connection"},
      {"loadmarkrules",
       "reply: Load Match Rules Fail!canot open mysql connection"},
      {"unloadmarkrules",
       "reply: Unload Match Rules Fail!canot open mysql connection"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Lines recorded;
    ProcessResult r = Record(c.command, &recorded);
    auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(r.exit_code, 1) << c.command << ": " << r.err;
    EXPECT_EQ(Reply(r), c.reply);
    EXPECT_TRUE(recorded.empty()) << c.command;
    // The limit covers the whole txhost run, so a connection attempt that waits or retries for
    // long fails the test even when the reply is right.
    EXPECT_LT(seconds, 5.0) << c.command;
    EXPECT_NE(r.out.find("Exception:canot open mysql connection\n"),
              std::string::npos)
        << c.command << ": " << r.out;
    bool unload_static = std::string(c.command) == "unloadstaticrules";
    // Comparing the two truth values checks both directions: the extra message must appear for
    // unloadstaticrules and must be absent for the other three commands.
    EXPECT_EQ(r.out.find("unload exception...\n") != std::string::npos,
              unload_static)
        << c.command << ": " << r.out;
  }
}

// Each line "mark=class" of the match file gives two rules, first qosup on RED_DEV, then qosdn on
// GREEN_DEV, before the next mapping starts. The comment line and BLUE_DEV add nothing.
TEST_F(StaticMarkTest, MarkTwoMappingsLoadAndUnload) {
  WriteMarkFiles("# interfaces\nGREEN_DEV=eth0\nRED_DEV=eth1\nBLUE_DEV=eth2\n",
                 "1=1:10\n2=1:20\n");
  Lines expected;
  for (const char* mapping :
       {"1 -j CLASSIFY --set-class 1:10", "2 -j CLASSIFY --set-class 1:20"}) {
    expected.push_back(std::string("iptables -A  qosup -t mangle -o eth1 -m ") +
                       "mark --mark " + mapping);
    expected.push_back(std::string("iptables -A  qosdn -t mangle -o eth0 -m ") +
                       "mark --mark " + mapping);
  }
  Lines recorded;
  ProcessResult r = Record("loadmarkrules", &recorded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reply(r), "reply: Load Mark Rules.");
  EXPECT_EQ(recorded, WithCommit(expected));

  r = Record("unloadmarkrules", &recorded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reply(r), "reply: Unload Mark Rules.");
  // "iptables " is nine characters long, so offset 9 is where "-A" starts. Replacing just those
  // two keeps the double space, which the unload lines have as well.
  for (std::string& line : expected) line.replace(9, 2, "-D");
  EXPECT_EQ(recorded, WithCommit(expected));
}

// The last case lacks both files and still expects the settings reply, which fixes the order of
// the checks: settings first, then match.
TEST_F(StaticMarkTest, MarkMissingFiles) {
  struct Case {
    bool settings;
    bool match;
    const char* command;
    const char* reply;
  } cases[] = {
      {true, false, "loadmarkrules",
       "reply: Load Match Rules Fail!match file not exist."},
      {true, false, "unloadmarkrules",
       "reply: Unload Match Rules Fail!match file not exist."},
      {false, true, "loadmarkrules",
       "reply: Load Match Rules Fail!settings file not exist."},
      {false, false, "unloadmarkrules",
       "reply: Unload Match Rules Fail!settings file not exist."},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps files written for an earlier case from satisfying a later
    // one. It starts without database settings, so they are written again, and Record() cannot be
    // used because it runs against root_.
    GatewayRoot root;
    db_->WriteSettings(root);
    if (c.settings) root.Write("/var/tarvex/ethernet/settings", "RED_DEV=x\n");
    if (c.match) root.Write("/var/tarvex/traffic/match", "1=1:10\n");
    std::remove(record_.c_str());
    ProcessResult r = txtest::RunTxhost({c.command}, root,
                                        {{"TARVEX_IPBATCH_RECORD", record_}});
    EXPECT_EQ(r.exit_code, 1) << c.command;
    EXPECT_EQ(Reply(r), c.reply);
    EXPECT_TRUE(txtest::RecordedLines(record_).empty()) << c.command;
    // Standard error names the missing file as resolved under the root.
    const std::string missing =
        root.Path(c.settings ? "/var/tarvex/traffic/match"
                             : "/var/tarvex/ethernet/settings");
    EXPECT_TRUE(txtest::Contains(
        r.err,
        "cannot read " + missing + ": it is missing, unreadable or a folder"))
        << r.err;
  }
}

// Real netfilter inside a namespace of the test's own.

// A filter table that cannot be read fails the load: nothing is installed,
// and the reply says why.
TEST_F(StaticMarkTest, UnreadableFilterTableFailsTheLoadInANamespace) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kLoggedRow);
  // Renaming the table lets the connection succeed and the query fail, so this takes another path
  // than an unreachable database. The row remains active and would give rules if it were still
  // found.
  db_->Exec("RENAME TABLE ip_filter TO ip_filter_moved");
  // Taken before the load, so the final comparison proves the chain unchanged whatever it held at
  // the start.
  const Lines before = ns->ChainRules("filter", "fwdpolicy");
  ProcessResult r = txtest::RunTxhost({"loadstaticrules"}, root_, {}, ns.get());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load Static Rules Fail!filter table lookup failed: Table '" +
                db_->name() + ".ip_filter' doesn't exist");
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), before);
}

// Without its settings file the connection uses the defaults, and says so
// once on standard error.
TEST_F(StaticMarkTest, MissingDatabaseSettingsAreSaidOnce) {
  const std::string settings = root_.Path("/var/tarvex/mysql/settings");
  std::remove(settings.c_str());
  ProcessResult r =
      txtest::RunTxhost({"loadstaticrules"}, root_,
                        {{"MYSQL_UNIX_PORT", root_.Path("/no.sock")},
                         {"TARVEX_IPBATCH_RECORD", root_.Path("/record")}});
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load Static Rules Fail!canot open mysql connection");
  const std::string said = "no database settings file " + settings +
                           "; using the defaults (root@localhost, database "
                           "TARVEX)\n";
  size_t at = r.err.find(said);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Searching again from one past the first hit finds a second copy if there is one.
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
}

TEST_F(StaticMarkTest, StaticRulesInNamespaceLoadAndUnload) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kLoggedRow);
  // Row 2 has NULL for source port and destination, so its rules carry neither match. Its port
  // list splits into a single port and a range, giving two rules: 22 with --dport and 8000-8080 as
  // 8000:8080.
  db_->Exec(
      "INSERT INTO time_segment (tid, tname, time, weekday) VALUES "
      "('1', 'work', '08:00-18:00', '1,2,3,4,5');"
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES (2, 'on', 'tcp', '192.168.10.5', NULL, "
      "NULL, '22,8000-8080', 'ACCEPT', '1', 'off')");

  ProcessResult r = txtest::RunTxhost({"loadstaticrules"}, root_, {}, ns.get());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines rules = ns->ChainRules("filter", "fwdpolicy");
  // Eight rules from the logged row and two from row 2. This must be an ASSERT, since the checks
  // below index up to rules[9].
  ASSERT_EQ(rules.size(), 10u) << r.err;
  EXPECT_EQ(rules[0],
            "-A fwdpolicy -s 192.168.10.0/24 -d 10.1.1.1/32 -p tcp -m tcp "
            "--dport 80 -j DROP");
  // iptables lists the kernel's view, not the line it was given: level debug appears as 7, the
  // quotes round the prefix are gone and a single address gains /32.
  EXPECT_EQ(rules[1],
            "-A fwdpolicy -s 192.168.10.0/24 -d 10.1.1.1/32 -p tcp -m tcp "
            "--dport 80 -j LOG --log-prefix TARVEX --log-level 7 "
            "--log-tcp-options --log-ip-options");
  EXPECT_NE(rules[7].find("-d 10.1.1.2/32 -p udp"), std::string::npos);
  EXPECT_NE(rules[7].find("-j LOG"), std::string::npos);
  for (size_t i : {8u, 9u}) {
    EXPECT_NE(rules[i].find("-s 192.168.10.5/32 -p tcp"), std::string::npos)
        << rules[i];
    EXPECT_NE(rules[i].find("--timestart 08:00:00 --timestop 18:00:00 "
                            "--weekdays Mon,Tue,Wed,Thu,Fri"),
              std::string::npos)
        << rules[i];
    EXPECT_NE(rules[i].find("-j ACCEPT"), std::string::npos) << rules[i];
  }
  // The space after 22 keeps a longer port number that begins with 22 from matching.
  EXPECT_NE(rules[8].find("--dport 22 "), std::string::npos) << rules[8];
  EXPECT_NE(rules[9].find("--dports 8000:8080"), std::string::npos) << rules[9];

  // One rule removed by hand: unload still removes all the others.
  ProcessResult deleted = ns->Exec({"iptables", "-D", "fwdpolicy", "3"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  r = txtest::RunTxhost({"unloadstaticrules"}, root_, {}, ns.get());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reply(r), "reply: Unload Static Rules.");
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), Lines{});
}

TEST_F(StaticMarkTest, MarkRulesInNamespaceLoadAndUnload) {
  TX_NETNS_OR_SKIP(ns);
  // CRLF line ends must be stripped, or the carriage return would become part of the interface
  // name or the class. The line without a mapping is passed over and does not fail the load.
  WriteMarkFiles("GREEN_DEV=eth0\r\nRED_DEV=eth1\r\n",
                 "1=1:10\r\n2=1:20\r\nnot a mapping\r\n");
  ProcessResult r = txtest::RunTxhost({"loadmarkrules"}, root_, {}, ns.get());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Marks are listed in hexadecimal and classes padded to four digits on each side, so 1:10 comes
  // back as 0001:0010.
  EXPECT_EQ(ns->ChainRules("mangle", "qosup"),
            (Lines{"-A qosup -o eth1 -m mark --mark 0x1 -j CLASSIFY "
                   "--set-class 0001:0010",
                   "-A qosup -o eth1 -m mark --mark 0x2 -j CLASSIFY "
                   "--set-class 0001:0020"}));
  EXPECT_EQ(ns->ChainRules("mangle", "qosdn"),
            (Lines{"-A qosdn -o eth0 -m mark --mark 0x1 -j CLASSIFY "
                   "--set-class 0001:0010",
                   "-A qosdn -o eth0 -m mark --mark 0x2 -j CLASSIFY "
                   "--set-class 0001:0020"}));

  // Removes the qosdn rule for mark 1, the second of the four in load order. Both chains being
  // empty at the end shows that unload goes on past a rule that is already absent.
  ProcessResult deleted =
      ns->Exec({"iptables", "-t", "mangle", "-D", "qosdn", "1"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  r = txtest::RunTxhost({"unloadmarkrules"}, root_, {}, ns.get());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ns->ChainRules("mangle", "qosup"), Lines{});
  EXPECT_EQ(ns->ChainRules("mangle", "qosdn"), Lines{});
}

}  // namespace
