// Refused stored values end to end, in a namespace of the test's own: a
// load with a refused row applies nothing; an unload goes on past a
// refused value, takes back what its journal lists (without one, what the
// rows that pass rebuild), fails naming the row and says on standard error
// what is still installed; and txhost check --policy lists every such row
// before a user meets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "state/journal.h"
#include "tests/support/harness.h"
#include "tests/support/policies.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Contains;
using txtest::NetNamespace;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

Lines Command(const std::string& name, const Lines& args = {}) {
  Lines argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class RefusedValueTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    root_.Write("/var/tarvex/userconf/.keep", "");
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
    root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
    WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n");
    txtest::InstallCommandStubs(root_, root_.Path("/stubbin"),
                                root_.Path("/calls"));
  }

  ProcessResult Run(const Lines& argv, const NetNamespace& ns) {
    return txtest::RunTxhost(argv, root_, txtest::AppliedRunEnv(), &ns);
  }

  std::string Journal(const std::string& name) const {
    return root_.Path(std::string(txstate::kStateDir) + "/journal/" + name);
  }
};

// A load with one refused row fails naming it, and the chains stay exactly
// as they were: the user's, the static filter's and the marks' alike.
TEST_F(RefusedValueTest, RefusedRowLeavesTheChainsAsTheyWere) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(txtest::kWebAtWorkPolicy);
  db_->Exec(
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('user1', 'web', 'lnuch', 'DROP');"
      "INSERT INTO ip_filter (fid, active, protocol, sip, dip, action) "
      "VALUES (1, 'on', 'tcp', '10.0.0.1', '', 'ACCEPT'),"
      " (2, 'on', 'tcp', '', '10.1.1.1, 10.1.1.2', 'DROP')");
  WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n2=1:20#1:21\n");
  const Lines before = ns->AllRules();
  const struct {
    Lines command;
    std::string reply;
  } cases[] = {
      {Command("loaduserrules", txtest::kUser1),
       "Load User Rules Fail!user_policy id 2 column time: \"lnuch\" names no "
       "time_segment row (tname): the rule would be missing or run at other "
       "times; correct the name, or add the time_segment row"},
      {Command("loadstaticrules"),
       "Load Static Rules Fail!ip_filter fid 2 column dip: \"10.1.1.1, "
       "10.1.1.2\" is a list with a blank: a negated element, or a typing "
       "blank? Only one address alone can be negated; write a list without "
       "blanks (10.1.1.1,10.1.1.2), or one negated address alone with "
       "exactly one leading blank (\" 10.1.1.1\": every destination but "
       "10.1.1.1)"},
      {Command("loadmarkrules"),
       "Load Match Rules Fail!/var/tarvex/traffic/match line 2 CLASS: "
       "\"1:20#1:21\" holds '#' inside a class; mend the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    ProcessResult r = Run(c.command, *ns);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(txtest::ReplyOf(r), c.reply);
    EXPECT_EQ(ns->AllRules(), before);
  }
  // No proxy service was told about a login that failed.
  EXPECT_TRUE(txtest::RecordedCalls(root_.Path("/calls")).empty());
}

// PROXY_PORT where the web proxy's rules are built (the companion module
// is on): a name that /etc/services does not know fails the login before
// anything is applied or told; a tcp service name stands, as iptables
// reads it.
TEST_F(RefusedValueTest, ProxyPortWhereTheWebProxysRulesAreBuilt) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(txtest::kWebAtWorkPolicy);
  const Lines before = ns->AllRules();
  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=squid\n");
  ProcessResult r = Run(Command("loaduserrules", txtest::kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load User Rules Fail!/var/tarvex/proxy/settings key PROXY_PORT: "
            "\"squid\" is not a port number 1-65535 nor a tcp service name of "
            "/etc/services; set PROXY_PORT to the web proxy's port (e.g. 3128 "
            "or http-alt)");
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_TRUE(txtest::RecordedCalls(root_.Path("/calls")).empty());

  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=http-alt\n");
  r = Run(Command("loaduserrules", txtest::kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  EXPECT_TRUE(Contains(r.out, "-p tcp --dport http-alt -j ACCEPT\n")) << r.out;
  const Lines proxy = ns->ChainRules("filter", "proxyinput");
  EXPECT_NE(std::find(proxy.begin(), proxy.end(),
                      "-A proxyinput -s 192.168.1.10/32 -p tcp -m mac "
                      "--mac-source 00:11:22:33:44:55 -m tcp --dport 8080 -j "
                      "ACCEPT"),
            proxy.end())
      << proxy.size();
  r = Run(Command("unloaduserrules", txtest::kUser1), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_EQ(ns->AllRules(), before);
}

// The flag of a logged-in user became "ON": the logout cannot tell which
// path the login took, takes back every rule its journal lists, and fails
// naming the row.
TEST_F(RefusedValueTest, LogoutAfterTheFlagBecameOnRemovesEveryRule) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(txtest::kWebAtWorkPolicy);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", txtest::kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  ASSERT_EQ(ns->AllRules().size(), before.size() + 2 + 5);  // policy, proxy

  db_->Exec("UPDATE account SET ifCtl = 'ON'");
  r = Run(Command("unloaduserrules", txtest::kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(txtest::ReplyOf(r),
            "Unload User Rules Fail!account login user1 column ifCtl: \"ON\" "
            "is neither \"on\" nor \"off\" (the flag is read exactly: \"ON\" "
            "or \"on \" would take the user out of policy control); write on, "
            "off, or leave it empty");
  EXPECT_TRUE(Contains(r.err,
                       "sysrulesloader: refused: account login user1 column "
                       "ifCtl; the rules the journal lists are taken back\n"))
      << r.err;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(
      Journal(txstate::UserJournalName("user1", "192.168.1.10"))));
}

// Without a journal (an older version installed the rules), an unload
// deletes what the rows that pass rebuild, leaves the refused row's rules,
// says so on standard error and fails naming the row.
TEST_F(RefusedValueTest, UnloadWithoutJournalGoesOnPastTheRefusedRow) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
      "(1, 'on', 'tcp', '10.0.0.1', 'ACCEPT'), (2, 'on', 'udp', '10.0.0.2', "
      "'ACCEPT'), (3, 'on', 'tcp', '10.0.0.3', 'DROP')");
  const Lines before = ns->ChainRules("filter", "fwdpolicy");
  ProcessResult r = Run(Command("loadstaticrules"), *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Lines loaded = ns->ChainRules("filter", "fwdpolicy");
  ASSERT_EQ(loaded.size(), before.size() + 3);
  std::filesystem::remove(Journal(txstate::kStaticJournal));

  db_->Exec("UPDATE ip_filter SET sip = 'gw.example.com' WHERE fid = 2");
  r = Run(Command("unloadstaticrules"), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(StartsWith(txtest::ReplyOf(r),
                         "Unload Static Rules Fail!ip_filter fid 2 column sip: "
                         "\"gw.example.com\" is not an IPv4 address"))
      << txtest::ReplyOf(r);
  EXPECT_TRUE(Contains(r.err,
                       "sysrulesloader: still installed: the rules of "
                       "ip_filter fid 2 column sip (no journal"))
      << r.err;
  Lines left = before;
  left.push_back("-A fwdpolicy -s 10.0.0.2/32 -p udp -j ACCEPT");
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), left);
}

// A logout without a journal whose policy gained a refused value: the rules
// of the rows that pass and the proxies' rules are removed, the outside
// programs told, and the logout fails naming the row, saying on standard
// error which rules are still installed.
TEST_F(RefusedValueTest, LogoutWithoutJournalRemovesTheRowsThatPass) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(txtest::kWebAtWorkPolicy);
  db_->Exec(
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('user1', 'im', 'evening', 'DROP');"
      "INSERT INTO service VALUES (2, 'im');"
      "INSERT INTO service_policy VALUES (2, 'ip', '8');"
      "INSERT INTO ip_segment VALUES ('8', '0', '0', '10.9.9.9');"
      "INSERT INTO time_segment VALUES ('2', 'evening', '18:00-23:00', "
      "'1,2')");
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", txtest::kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  ASSERT_EQ(ns->AllRules().size(), before.size() + 3 + 5);
  std::filesystem::remove(
      Journal(txstate::UserJournalName("user1", "192.168.1.10")));

  db_->Exec("UPDATE time_segment SET weekday = '12' WHERE tid = '2'");
  r = Run(Command("unloaduserrules", txtest::kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(txtest::ReplyOf(r),
            "Unload User Rules Fail!time_segment tid 2 column weekday: \"12\" "
            "is not a list of weekdays (the rule would run on other days than "
            "written); write digits 0 (Sunday) to 6 joined by single commas, "
            "e.g. 1,2,3,4,5, or NULL for every day");
  EXPECT_TRUE(Contains(r.err,
                       "sysrulesloader: still installed: the rules of "
                       "time_segment tid 2 column weekday (no journal"))
      << r.err;
  // Only the refused row's rule is left.
  const Lines left = ns->ChainRules("filter", "useraccess");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(Contains(left[0], "-d 10.9.9.9/32")) << left[0];
  Lines all = ns->AllRules();
  EXPECT_EQ(all.size(), before.size() + 1);
  // The logout's other steps ran: the proxy services were told.
  bool told = false;
  for (const txtest::Call& call : txtest::RecordedCalls(root_.Path("/calls"))) {
    told = told || Contains(txtest::JoinCall(call, " "), "imset user1 unload");
  }
  EXPECT_TRUE(told);
}

// The demo's own settings tree under the test's root.
void WriteDemoTree(const txtest::GatewayRoot& root) {
  const std::string demo = txtest::SourcePath("gateway/demo");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(demo)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().string().substr(demo.size());
    root.Write(relative, txtest::ReadFile(entry.path().string()));
  }
}

// The FAIL lines' subjects (what each names) of a check's text output.
Lines Failures(const std::string& out) {
  Lines names;
  for (const std::string& line : txtest::Lines(out)) {
    if (line.rfind("FAIL ", 0) != 0) continue;
    names.push_back(line.substr(5, line.find(": ") - 5));
  }
  return names;
}

TEST_F(RefusedValueTest, CheckPolicyOnTheDemoFindsNothingToRefuse) {
  db_->Exec(txtest::ReadFile(txtest::SourcePath("sql/demo.sql")));
  WriteDemoTree(root_);
  ProcessResult r = txtest::RunTxhost({"check", "--policy"}, root_);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Failures(r.out), Lines{}) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "ok   policy table ip_filter: 3 rows as the "
                       "commands read them\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "ok   policy mark files: as the mark commands "
                       "read them\n"))
      << r.out;
  r = txtest::RunTxhost({"check", "--policy", "--json"}, root_);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(StartsWith(r.out, "{\"result\": \"ok\"")) << r.out;
}

// Every refused value of this policy, one FAIL line each, naming its row;
// the static negation is a WARN, seen but no failure.
TEST_F(RefusedValueTest, CheckPolicyListsEveryRefusedRow) {
  db_->Exec(
      "INSERT INTO account VALUES ('u', 'on', 'off', '1'),"
      " ('a1', 'ON', 'off', '1'), ('a2', 'on ', 'off', '1'),"
      " ('a3', 'on', 'ON', '1');"
      "INSERT INTO user_policy (id, user, service, time, action) VALUES "
      "(1, 'u', 'web', 'worktime', 'drop'), (2, 'u', 'web', 'worktime', "
      "'REJECT'), (3, 'u', 'web', 'worktime', 'RETURN'), (4, 'u', 'web', "
      "'worktime', ''), (5, 'u', 'web', 'lnuch', 'DROP'), (6, 'u', 'wbe', "
      "'worktime', 'DROP'), (7, 'u', 'web', '', 'DROP'), (8, 'u', 'web', "
      "'worktime', 'DROP');"
      "INSERT INTO service VALUES (1, 'web');"
      "INSERT INTO service_policy VALUES (1, 'ip', 'seg'), (1, 'port', 'pt'),"
      " (1, 'port', 'nopt'), (1, 'ip', 'grp'), (1, 'L7', 'nol7');"
      "INSERT INTO ip_segment VALUES ('seg', 'x', '0', '10.0.0.0/8'),"
      " ('s1', 'x', ' 1', '10.1.0.0/16'), ('s2', 'x', '1 ', '10.2.0.0/16'),"
      " ('s3', 'x', '01', '10.3.0.0/16'), ('grp', NULL, '0', '');"
      "INSERT INTO port_segment VALUES ('pt', 'x', 'tcp', '80'),"
      " ('pn', 'x', 'tcp', NULL), ('pp', 'x', NULL, '80');"
      "INSERT INTO time_segment VALUES ('t1', 'worktime', '08:00-18:00', "
      "'1,2,3,4,5'), ('t2', 'a', '0800', '1'), ('t3', 'b', NULL, '12345'),"
      " ('t4', 'c', NULL, '1, 2, 3'), ('t5', 'd', NULL, '1 -j ACCEPT'),"
      " ('t6', 'e', '08:00-09:00', '');"
      "INSERT INTO ip_filter (fid, active, protocol, dip, dport, action, "
      "time) VALUES (10, 'on', 'tcp', '10.1.1.1, 10.1.1.2', '25', 'DROP', ''),"
      " (11, 'on', 'tcp', '10.2.2.2 ', '25', 'DROP', ''),"
      " (12, 'on', 'tcp', '  10.2.2.2', '25', 'DROP', ''),"
      " (13, 'on', 'tcp', '10.2.2.2', '25', 'DROP', 't9'),"
      " (14, 'on', 'tcp', ' 10.2.2.2', '25', 'DROP', ''),"
      " (15, 'on', 'tcp', 'mail.example.com', '25', 'DROP', ''),"
      " (16, 'off', 'tcp', '10.1.1.1, 10.1.1.2', '25', 'DROP', '')");
  WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n2=1:20#1:21\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=squid\n");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/pf/settings", "ENABLE=ON\n");

  ProcessResult r = txtest::RunTxhost({"check", "--policy"}, root_);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  Lines failures = Failures(r.out);
  Lines expected = {
      "account login a1 column ifCtl",
      "account login a2 column ifCtl",
      "account login a3 column ipbindmac",
      "user_policy id 1 column action",
      "user_policy id 2 column action",
      "user_policy id 3 column action",
      "user_policy id 4 column action",
      "user_policy id 5 column time",
      "user_policy id 6 column service",
      "user_policy id 7 column time",
      "service_policy srvid 1 column vid",  // nopt
      "service_policy srvid 1 column vid",  // nol7
      "ip_segment ipid s1 column type",
      "ip_segment ipid s2 column type",
      "ip_segment ipid s3 column type",
      "ip_segment ipid grp column ipid",
      "port_segment pid pn column port",
      "port_segment pid pp column protocol",
      "time_segment tid t2 column time",
      "time_segment tid t3 column weekday",
      "time_segment tid t4 column weekday",
      "time_segment tid t5 column weekday",
      "time_segment tid t6 column weekday",
      "ip_filter fid 10 column dip",
      "ip_filter fid 11 column dip",
      "ip_filter fid 12 column dip",
      "ip_filter fid 13 column time",
      "ip_filter fid 15 column dip",
      "/var/tarvex/traffic/match line 2 CLASS",
      "/var/tarvex/proxy/settings key PROXY_PORT",
  };
  std::sort(failures.begin(), failures.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(failures, expected) << r.out;
  // Each line says what is wrong and what to write, as the command would.
  EXPECT_TRUE(Contains(r.out,
                       "FAIL user_policy id 5 column time: \"lnuch\" names no "
                       "time_segment row (tname): the rule would be missing "
                       "or run at other times; correct the name, or add the "
                       "time_segment row\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "WARN ip_filter fid 14 column dip: \" 10.2.2.2\" "
                       "negated: every destination but 10.2.2.2; leave it so "
                       "only if that is meant\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "WARN /var/tarvex/pf/settings key ENABLE: "
                       "\"ON\" is neither \"on\" nor \"off\": read as "
                       "off; write on or off\n"))
      << r.out;

  r = txtest::RunTxhost({"check", "--policy", "--json"}, root_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(StartsWith(r.out, "{\"result\": \"fail\"")) << r.out;
}

}  // namespace
