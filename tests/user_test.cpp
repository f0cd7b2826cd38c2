// The user login and logout commands end to end: txhost, the plug-in, a
// private policy database, stub outside programs that record their
// arguments, and either the executor's record mode (with a stub iptables
// first on PATH, so nothing reaches this machine's tables) or real iptables
// inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"
#include "tests/support/policies.h"

namespace {

using txtest::Contains;
using txtest::ProcessResult;
using txtest::WithCommit;
using Lines = std::vector<std::string>;

// Drives login and logout through txhost and checks what they leave behind: exit status and reply,
// queued rules, outside programs run, and rows or files written. A test fills db_ and the settings
// under root_, calls Login or Logout, and reads recorded_, calls_ and raw_calls_; Run replaces
// these each time, so they describe the latest command alone. Tests in a namespace call RunTxhost
// themselves and compare chains with a snapshot taken before the login. Where recorded lines are
// compared whole, blanks count too, so the expected strings must keep their spacing.
const char kUsage[] =
    "usage: loaduserrules -u user_name -p user_ip -m user_mac";
// Equal to the MAC in kUser1, so rules expected for either argument list can be built from it.
const char kMac[] = "00:11:22:33:44:55";
// The time match expected for the time_segment row '08:00-18:00', '1,2,3,4,5': the day numbers 1
// to 5 come out as Mon to Fri.
const char kWorktime[] =
    " -m time --timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri";

constexpr const char* kWorkedExample = txtest::kWebAtWorkPolicy;

// The two rules of the worked example after "iptables -A " or "-D ".
Lines WorkedExampleRules(const std::string& prefix, const std::string& mac) {
  // Gives one rule per port of the group, 80 before 443. The prefix ends with a blank and the text
  // after it starts with one, so a rule reads "iptables -A  useraccess" with two blanks, just as
  // it is queued.
  Lines lines;
  for (const char* port : {"80", "443"}) {
    lines.push_back(prefix +
                    " useraccess -t filter -p tcp -s 192.168.1.10 -d "
                    "10.1.0.0/16 --dport " +
                    port + kWorktime + mac + " -j DROP");
  }
  return lines;
}

// Joins the policy database and gateway root of its base with stub programs that log their calls.
// Login and Logout go through Run, which works in record mode, so tests built on them need no
// namespace.
class UserCommandTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    // Leaves the userconf directory in place for the file that a login writes there, such as
    // user1_192.168.1.10.
    root_.Write("/var/tarvex/userconf/.keep", "");
    log_ = root_.Path("/calls.log");
    record_ = root_.Path("/record");
    // The proxy rules run iptables directly: outside a namespace it must be
    // the stub in /stubbin.
    txtest::InstallCommandStubs(root_, root_.Path("/stubbin"), log_);
  }

  // Runs a user command in record mode. recorded_ gets what it queued and
  // calls_ the programs it ran (arguments joined by blanks; raw_calls_ by
  // '|'), this run only.
  ProcessResult Run(const std::string& command, const Lines& args) {
    // The stubs append to their log, and a refused command may write neither file. Without the
    // removal, lines of the previous run would pass for those of this one; removing a file that
    // isn't there is no error.
    std::filesystem::remove(record_);
    std::filesystem::remove(log_);
    Lines argv = {command};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = txtest::RunTxhost(
        argv, root_, txtest::RecordRunEnv(record_, root_.Path("/stubbin")));
    recorded_ = txtest::RecordedLines(record_);
    calls_.clear();
    raw_calls_.clear();
    // Both lists come from the same calls in the same order, so index i means one call in each. A
    // name with blanks is ambiguous in calls_, and raw_calls_ shows where each argument ends.
    for (const txtest::Call& call : txtest::RecordedCalls(log_)) {
      calls_.push_back(txtest::JoinCall(call, " "));
      raw_calls_.push_back(txtest::JoinCall(call, "|"));
    }
    return r;
  }

  ProcessResult Login(const Lines& args) { return Run("loaduserrules", args); }
  ProcessResult Logout(const Lines& args) {
    return Run("unloaduserrules", args);
  }

  // The log that the stubs append to, in the order in which they are run.
  std::string log_;
  std::string record_;
  // What the last Run queued, in order, with a "commit" line for each commit, so an empty list
  // means that not even a commit was made.
  Lines recorded_;
  Lines calls_;
  Lines raw_calls_;
};

using txtest::kUser1;

// Lists the four tarvexmsg runs in the order the command makes them. The closing "l7rule crontab"
// isn't included, so callers that compare all calls add it themselves.
Lines ToolCalls(const std::string& name, const std::string& what) {
  Lines calls;
  for (const char* word : {"squidset", "imset", "p3scanset", "sipset"}) {
    calls.push_back(std::string("tarvexmsg ") + word + " " + name + " " + what);
  }
  return calls;
}

TEST_F(UserCommandTest, WorkedExampleLoginAndLogout) {
  db_->Exec(kWorkedExample);
  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
  const std::string mac = std::string(" -m mac --mac-source ") + kMac;

  ProcessResult r = Login(kUser1);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules.");
  // The user's rules and the proxies' rule in one commit.
  Lines expected = WorkedExampleRules("iptables -A ", mac);
  expected.push_back(
      "iptables -I proxyinput -m iprange --src-range "
      "192.168.1.10" +
      mac + " -p tcp --dport 3128 -j DROP");
  expected = WithCommit(expected);
  EXPECT_EQ(recorded_, expected);
  expected = ToolCalls("user1", "load");
  expected.push_back("l7rule crontab");
  EXPECT_EQ(calls_, expected);
  EXPECT_TRUE(Contains(r.out, "/usr/bin/tarvexmsg squidset user1 load\n"));
  EXPECT_TRUE(Contains(
      r.out, "80=1 ;25=0 ;110=0 ;1863=0 ;5190=0 ;5050=0 ;6667=0;5060=0\n"));
  EXPECT_EQ(root_.Read("/var/tarvex/userconf/user1_192.168.1.10"),
            "web worktime DROP 1\r\n");

  r = Logout(kUser1);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.");
  expected = WithCommit(WorkedExampleRules("iptables -D ", mac));
  // Each proxy deletes its blocking rule where its switches allow it.
  const Lines proxy_logout = WithCommit(
      {"iptables -D proxyinput -m iprange --src-range 192.168.1.10" + mac +
           " -p tcp --dport 3128 -j DROP",
       "iptables -D proxyinput -m iprange --src-range 192.168.1.10" + mac +
           " -p tcp --dport 16667 -j DROP"});
  expected.insert(expected.end(), proxy_logout.begin(), proxy_logout.end());
  EXPECT_EQ(recorded_, expected);
  expected = ToolCalls("user1", "unload");
  expected.push_back("l7rule crontab");
  EXPECT_EQ(calls_, expected);
  // The first of the four tool runs is not echoed at logout.
  EXPECT_FALSE(Contains(r.out, "/usr/bin/tarvexmsg squidset user1 unload"));
  EXPECT_TRUE(Contains(r.out, "/usr/bin/tarvexmsg imset user1 unload\n"));
  EXPECT_TRUE(Contains(r.out, "userip:192.168.1.10\nusername:user1\n"));
}

TEST_F(UserCommandTest, LayerSevenRowsAddedAtLoginDeletedAtLogout) {
  db_->Exec(
      "INSERT INTO account VALUES ('u7', 'on', 'off', '1');"
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('u7', 'apps', 'worktime', 'DROP');"
      "INSERT INTO service VALUES (1, 'apps');"
      "INSERT INTO service_policy VALUES (1, 'L7', 'grp');"
      "INSERT INTO L7_segment VALUES ('grp', 'NULL', 'group', '0'),"
      " ('f', 'grp', 'ftp', '1'), ('s', 'grp', 'ssh', '0');"
      "INSERT INTO time_segment VALUES ('1', 'worktime', "
      "'08:00-12:00', '1,2,3,4,5');"
      "INSERT INTO l7rule VALUES ('10.9.9.9', 'x', '', '', '', '0')");
  const Lines args = {"-u", "u7", "-p", "192.168.1.10"};
  ProcessResult r = Login(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(recorded_, Lines{"commit"});  // layer 7 makes no rule
  using Row = std::vector<std::optional<std::string>>;
  const char kRows[] =
      "SELECT userip, l7name, starttime, endtime, week, ifSysDef FROM l7rule "
      "ORDER BY userip, l7name";
  EXPECT_EQ(db_->Query(kRows),
            (std::vector<Row>{
                {"10.9.9.9", "x", "", "", "", "0"},
                {"192.168.1.10", "ftp", "08:00", "12:00", "1,2,3,4,5", "1"},
                {"192.168.1.10", "ssh", "08:00", "12:00", "1,2,3,4,5", "0"},
            }));
  EXPECT_EQ(calls_.back(), "l7rule crontab");

  r = Logout(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(db_->Query(kRows),
            (std::vector<Row>{{"10.9.9.9", "x", "", "", "", "0"}}));
  EXPECT_EQ(calls_.back(), "l7rule crontab");

  // A dry run writes nothing: it prints each write instead.
  const std::vector<Row> before = db_->Query(kRows);
  for (const char* command : {"loaduserrules", "unloaduserrules"}) {
    Lines argv = {"--dry-run", command};
    argv.insert(argv.end(), args.begin(), args.end());
    r = txtest::RunTxhost(argv, root_);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    EXPECT_EQ(db_->Query(kRows), before) << command;
  }
  EXPECT_TRUE(Contains(r.out,
                       "sql_del=delete from l7rule where userip = "
                       "'192.168.1.10'\ndry-run: SQL delete from l7rule where "
                       "userip = '192.168.1.10'\n"))
      << r.out;
  r = txtest::RunTxhost({"--dry-run", "loaduserrules", "-u", "u7", "-p",
                         "192.168.1.10"},
                        root_);
  EXPECT_TRUE(Contains(r.out,
                       "dry-run: SQL insert into l7rule (userip, l7name, "
                       "starttime, endtime, week, ifSysDef) values "
                       "('192.168.1.10', 'ssh', '08:00', '12:00', "
                       "'1,2,3,4,5', '0')\n"))
      << r.out;
}

TEST_F(UserCommandTest, NotMonitoredAcceptRule) {
  db_->Exec(
      "INSERT INTO account (login, ifCtl) VALUES ('off1', 'off'), ('caps', "
      "'off')");
  const struct {
    const char* name;
    const char* ip;
    const char* match;  // the source match of the rule
    const char* echo;   // logout's echo label
  } cases[] = {
      {"off1", "192.168.1.20", "-s 192.168.1.20", "cmdbuf"},
      {"caps", "10.0.0.1-10.0.0.20",
       "-m iprange --src-range 10.0.0.1-10.0.0.20", "cmdrange"},
      {"off1", "-t", "-m mac --mac-source 00:11:22:33:44:55", "cmdbuf"},
  };
  for (const auto& c : cases) {
    const Lines args = {"-u", c.name, "-p", c.ip, "-m", kMac};
    ProcessResult r = Login(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules.");
    EXPECT_EQ(recorded_, WithCommit({std::string("iptables -A useraccess ") +
                                     c.match + " -j ACCEPT"}));
    EXPECT_TRUE(calls_.empty()) << calls_.front();

    r = Logout(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string line =
        std::string("iptables -D useraccess ") + c.match + " -j ACCEPT";
    EXPECT_EQ(recorded_, WithCommit({line}));
    EXPECT_TRUE(Contains(
        r.out, std::string("*************") + c.echo + ":" + line + "\n"))
        << r.out;
    EXPECT_TRUE(calls_.empty()) << calls_.front();
  }
}

// A monitor flag "ON" is neither on nor off: the login fails naming the
// account, before anything is applied or any program runs.
TEST_F(UserCommandTest, MonitorFlagInCapitalsIsRefused) {
  db_->Exec("INSERT INTO account (login, ifCtl) VALUES ('caps', 'ON')");
  ProcessResult r = Login({"-u", "caps", "-p", "10.0.0.1", "-m", kMac});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load User Rules Fail!account login caps column ifCtl: \"ON\" is "
            "neither \"on\" nor \"off\" (the flag is read exactly: \"ON\" or "
            "\"on \" would take the user out of policy control); write on, "
            "off, or leave it empty");
  EXPECT_EQ(recorded_, Lines{});
  EXPECT_TRUE(calls_.empty()) << calls_.front();
}

TEST_F(UserCommandTest, AuthenticationOnMarkRuleAndProxyPorts) {
  db_->Exec("INSERT INTO account (login, ifCtl) VALUES ('a1', 'off')");
  // With authentication on, an account outside policy control gets accept rules for the proxy
  // ports and a mark in the mangle table, in place of the single useraccess rule.
  root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=3128\n");
  for (const char* ip : {"192.168.1.30", "192.168.1.30-192.168.1.40"}) {
    const bool range = std::string(ip).size() > 15;
    const std::string source = range
                                   ? std::string("-m iprange --src-range ") + ip
                                   : std::string("-s ") + ip;
    // "-t" in place of the MAC means none was given, so no rule below has a MAC match.
    const Lines args = {"-u", "a1", "-p", ip, "-m", "-t"};
    // The proxies' ACCEPT rules match a range with iprange too.
    auto proxies = [&source](const char* action) {
      Lines lines;
      // The order is that of the queued lines, the same for login and logout. 3128 is the port
      // written to the proxy settings above; the test sets none of the other three.
      for (const char* port : {"3128", "16667", "8110", "5060"}) {
        lines.push_back(std::string("iptables ") + action + " proxyinput " +
                        source + " -p tcp --dport " + port + " -j ACCEPT");
      }
      return lines;
    };

    // Login: the proxies, then the mark rule, in one commit.
    ProcessResult r = Login(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Lines expected = proxies("-I");
    // The two blanks before 0x1 belong to the queued text and must stay for the comparison to
    // hold.
    expected.push_back("iptables -A authmangle -t mangle " + source +
                       " -j MARK --set-mark  0x1");
    EXPECT_EQ(recorded_, WithCommit(expected));
    EXPECT_TRUE(calls_.empty());

    // Logout: the mark rule, then the proxies, in one commit.
    r = Logout(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Logout starts with the mark rule, the reverse of login, so the expected list is built anew
    // and the proxies' lines are added behind it.
    expected = {"iptables -D authmangle -t mangle " + source +
                " -j MARK --set-mark  0x1"};
    for (const std::string& line : proxies("-D")) expected.push_back(line);
    EXPECT_EQ(recorded_, WithCommit(expected));
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(UserCommandTest, MacLock) {
  // Both accounts are outside policy control, so the lock column is the one difference between
  // them: it decides whether the MAC is demanded and whether it goes into the rules.
  db_->Exec(
      "INSERT INTO account (login, ifCtl, ipbindmac) VALUES "
      "('locked', 'off', 'on'), ('open', 'off', 'off')");
  // Authentication is on so that an accepted login queues the proxies' rules, where the MAC match
  // can be looked for.
  root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=3128\n");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  const std::string mac_match = std::string("--mac-source ") + kMac;
  // In the two refused cases -p or -m has no value: in "-p -m MAC" the address is empty. A locked
  // account needs both, so either gap ends the login with the lock's own message.
  const struct {
    Lines args;
    int exit_code;
    const char* reply;
    bool mac_in_rules;
  } cases[] = {
      {{"-u", "locked", "-p", "1.2.3.4", "-m", kMac},
       0,
       "Load User Rules.",
       true},
      {{"-u", "locked", "-p", "-m", kMac},
       1,
       "usage: ip lock mac ,ip and mac is not null!",
       false},
      {{"-u", "locked", "-p", "1.2.3.4", "-m"},
       1,
       "usage: ip lock mac ,ip and mac is not null!",
       false},
      // Lock off: the MAC is dropped from every rule of the login.
      {{"-u", "open", "-p", "1.2.3.4", "-m", kMac},
       0,
       "Load User Rules.",
       false},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    ProcessResult r = Login(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << r.err;
    EXPECT_EQ(txtest::ReplyOf(r), c.reply) << label;
    // A refused login must stop before it queues a rule or runs a program; the checks further down
    // need the queued lines, hence the continue.
    if (c.exit_code != 0) {
      EXPECT_TRUE(recorded_.empty()) << label;
      EXPECT_TRUE(calls_.empty()) << label;
      continue;
    }
    // The proxies' four rules and the mark rule, then "commit".
    ASSERT_EQ(recorded_.size(), 6u) << label;
    // Covers indexes 0 to 3, the proxies' rules. The mark rule at 4 and the commit at 5 are
    // counted above but not searched for the MAC.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Contains(recorded_[i], mac_match), c.mac_in_rules)
          << recorded_[i];
    }
  }
}

// Runs each argument list through logout and then login, and expects the same refusal, with
// nothing queued and no program run. The account exists, so a failure can't come from a missing
// user.
TEST_F(UserCommandTest, RefusedArguments) {
  db_->Exec("INSERT INTO account (login, ifCtl) VALUES ('user1', 'off')");
  // Exactly 64 characters, the length at which the cases below expect a name to be refused; an
  // address text of that length is refused too.
  const std::string long_name(64, 'n');
  const struct {
    Lines args;
    const char* reply;
    bool logout_only;  // refused by logout, taken by login
  } cases[] = {
      {{"-u", "user1", "-p"}, kUsage, false},
      {{"-u", "user1", "-p", "1.2.3.4", "-m", kMac, "x"}, kUsage, false},
      {{"-p", "1.2.3.4", "-m", kMac, "-u"},
       "usage: -u user_name is not null!",
       false},
      {{"-u", "user1", "-p", "1.2.3.4;id", "-m", kMac}, kUsage, false},
      {{"-u", "user1", "-p", "1.2.3.4", "-m", "$(reboot)"}, kUsage, false},
      {{"-u", long_name, "-p", "1.2.3.4"}, kUsage, false},
      {{"-u", "user1", "-p", std::string(64, '1')}, kUsage, false},
      // One grammar for login and logout: what one refuses, so does the
      // other (an address it could not take back is never installed).
      {{"-u", "user1", "-p", "192.168.100.100-192.168.100.2000"},
       kUsage,
       false},
      {{"-u", "user1", "-p", "0010.0000.0000.0001-0010.0000.0000.0002"},
       kUsage,
       false},
      {{"-u", "user1", "-p", "010.0.0.1", "-m", kMac}, kUsage, false},
      // Neither an address nor a MAC: rules that would match every host.
      {{"-u", "user1", "-p", "", "-m", ""}, kUsage, false},
      {{"-u", "user1", "-p", "-m"}, kUsage, false},
      {{"-u", "user1", "x", "y", "z"}, kUsage, false},
      // A name that the outside programs would read as an option.
      {{"-u", "--config=/tmp/x", "-p", "1.2.3.4"}, kUsage, false},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    ProcessResult r = Logout(c.args);
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(txtest::ReplyOf(r), c.reply) << label;
    // The loader's trace must be absent as well, which shows that the arguments are turned down
    // before the loader gets to work.
    EXPECT_FALSE(Contains(r.out, "un UserRuleLoader")) << label;
    EXPECT_TRUE(recorded_.empty()) << label;
    EXPECT_TRUE(calls_.empty()) << label;

    r = Login(c.args);
    EXPECT_EQ(r.exit_code, c.logout_only ? 0 : 1) << label;
    if (!c.logout_only) {
      EXPECT_EQ(txtest::ReplyOf(r), c.reply) << label;
      EXPECT_TRUE(recorded_.empty()) << label;
      EXPECT_TRUE(calls_.empty()) << label;
    }
  }
}

// Takes the failure one step deeper each time: no row for the user, then no account table, then no
// server to connect to. Each step undoes something the next can't do without, so their order can't
// be changed.
TEST_F(UserCommandTest, UserWithoutAccountFailsTheCommandOnly) {
  root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
  const Lines args = {"-u", "ghost", "-p", "1.2.3.4", "-m", kMac};
  ProcessResult r = Login(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The reply is a fixed text for the command followed by the exception's message; the same
  // message appears on standard output behind "Exception:".
  EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules Fail!no such account");
  EXPECT_TRUE(Contains(r.out, "Exception:no such account\n"));
  EXPECT_TRUE(recorded_.empty());
  EXPECT_TRUE(calls_.empty());

  r = Logout(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules Fail!no such account");
  EXPECT_TRUE(recorded_.empty());
  EXPECT_TRUE(calls_.empty());

  // The lookups cannot run: the login fails closed at the MAC lock, the
  // logout goes on to the account lookup.
  db_->Exec("DROP TABLE account");
  r = Login(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The server's message names the table together with its database, which is the test's own, so
  // the name has to come from db_.
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load User Rules Fail!MAC lock lookup failed: Table '" +
                db_->name() + ".account' doesn't exist");
  EXPECT_TRUE(recorded_.empty());
  EXPECT_TRUE(calls_.empty());

  // No database at all: the connection's failure, quickly.
  root_.Write("/var/tarvex/mysql/settings", "SOCKET=/nonexistent/socket\n");
  r = Logout(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r),
            "Unload User Rules Fail!canot open mysql connection");
}

// A port group holding itself and a group of its own: the blocked-port
// check stops at the cycle (ProxyLoaderDbTest), but the user's rules take
// a group one level deep, and a member without port (a group) would leave
// its ports out of them: the login fails naming that member, before
// anything is applied.
TEST_F(UserCommandTest, SelfContainingPortGroupIsRefused) {
  db_->Exec(
      "INSERT INTO account VALUES ('loop', 'on', 'off', '1');"
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('loop', 'voice', 'always', 'DROP');"
      "INSERT INTO service VALUES (1, 'voice');"
      "INSERT INTO service_policy VALUES (1, 'port', 'G');"
      "INSERT INTO port_segment VALUES ('G', NULL, NULL, NULL),"
      " ('G', 'G', 'tcp', ''), ('H', 'G', NULL, NULL), ('G', 'H', NULL, 'Nu'),"
      " ('sip', 'H', 'udp', '5060');"
      "INSERT INTO time_segment VALUES ('9', 'always', NULL, NULL)");
  root_.Write("/var/tarvex/sipproxy/settings", "ENABLE=on\n");
  ProcessResult r = Login({"-u", "loop", "-p", "10.0.0.5", "-m", "-t"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load User Rules Fail!port_segment pid H column port: \"NULL\" is "
            "NULL: the entry gives no rule without a port, and a missing DROP "
            "is wider access; write the entry's port, or delete the row");
  EXPECT_EQ(recorded_, Lines{});
  EXPECT_TRUE(calls_.empty()) << calls_.front();
}

TEST_F(UserCommandTest, QuotesAndShellCharactersStayData) {
  // Holds a single quote, double quotes, blanks, a semicolon and two forms of command
  // substitution. If a shell ever read the name as code, a file called pwned or pwned2 would
  // appear.
  const std::string name = "o'brien $(touch pwned); `touch pwned2` \"x\"";
  // The SQL writes a quote as \' or as '', and the stored values have just one: the service is
  // we'b;ls, the time wo'rk and the segment i'd. So each lookup that uses them has to escape its
  // value.
  db_->Exec(
      "INSERT INTO account VALUES ('o\\'brien $(touch pwned); `touch "
      "pwned2` \"x\"', 'on', 'on', '1');"
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('o\\'brien $(touch pwned); `touch pwned2` \"x\"', 'we''b;ls', "
      "'wo''rk', 'DROP');"
      "INSERT INTO service VALUES (1, 'we''b;ls');"
      "INSERT INTO service_policy VALUES (1, 'ip', 'i''d');"
      "INSERT INTO ip_segment VALUES ('i''d', '0', '0', '10.1.0.0/16');"
      "INSERT INTO time_segment VALUES ('1', 'wo''rk', '08:00-18:00', '1')");
  const std::string cwd = std::filesystem::current_path();
  ProcessResult r = Login({"-u", name, "-p", "192.168.1.10", "-m", kMac});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The service has an address but no port, so the rule has neither -p nor --dport; the day list
  // '1' gives Mon alone.
  EXPECT_EQ(recorded_,
            WithCommit({"iptables -A  useraccess -t filter -s 192.168.1.10 "
                        "-d 10.1.0.0/16 -m time --timestart 08:00 --timestop "
                        "18:00 --days Mon -m mac --mac-source " +
                        std::string(kMac) + " -j DROP"}));
  // ASSERT and not EXPECT, because front() on an empty list is undefined.
  ASSERT_FALSE(raw_calls_.empty());
  // The '|' form shows that the whole name, blanks and all, arrived as one argument.
  EXPECT_EQ(raw_calls_.front(), "tarvexmsg|squidset|" + name + "|load");
  EXPECT_EQ(root_.Read("/var/tarvex/userconf/" + name + "_192.168.1.10"),
            "we'b;ls wo'rk DROP 1\r\n");
  // Looks in the working directory of the test, where a relative touch by a child process would
  // most likely write, and at the top of the gateway root.
  for (const char* file : {"pwned", "pwned2"}) {
    EXPECT_FALSE(std::filesystem::exists(cwd + "/" + file)) << file;
    EXPECT_FALSE(std::filesystem::exists(root_.Path(std::string("/") + file)));
  }
}

// Real iptables in a namespace of the test's own: what login installs,
// logout removes.
// A lookup that cannot run fails the login with its reason, and nothing is
// installed: no rule without its time window, no proxy port opened.
TEST_F(UserCommandTest, UnreadableTimeWindowsFailTheLoginInANamespace) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kWorkedExample);
  db_->Exec("RENAME TABLE time_segment TO time_segment_moved");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=3128\n");
  const Lines before_access = ns->ChainRules("filter", "useraccess");
  const Lines before_proxy = ns->ChainRules("filter", "proxyinput");
  Lines login = {"loaduserrules"};
  login.insert(login.end(), kUser1.begin(), kUser1.end());
  ProcessResult r =
      txtest::RunTxhost(login, root_, txtest::AppliedRunEnv(), ns.get());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r),
            "Load User Rules Fail!time window lookup failed for \"worktime\": "
            "Table '" +
                db_->name() + ".time_segment' doesn't exist");
  EXPECT_TRUE(Contains(r.out,
                       "canot execute query:select * from time_segment where "
                       "tname = 'worktime'\n"))
      << r.out;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), before_access);
  EXPECT_EQ(ns->ChainRules("filter", "proxyinput"), before_proxy);
}

TEST_F(UserCommandTest, LoginAndLogoutInANamespace) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kWorkedExample);
  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  // The snapshots are compared again after the logout, so whatever the gateway's chain file puts
  // in these chains doesn't matter there.
  const Lines before_access = ns->ChainRules("filter", "useraccess");
  const Lines before_proxy = ns->ChainRules("filter", "proxyinput");
  // Real iptables from the system PATH inside the namespace.
  const txtest::Env env = txtest::AppliedRunEnv();

  Lines login = {"loaduserrules"};
  login.insert(login.end(), kUser1.begin(), kUser1.end());
  ProcessResult r = txtest::RunTxhost(login, root_, env, ns.get());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Lines access = ns->ChainRules("filter", "useraccess");
  // ASSERT, since the loop below indexes both rules; the size also shows that neither port got a
  // second rule.
  ASSERT_EQ(access.size(), 2u) << r.err;
  for (size_t i = 0; i < 2; ++i) {
    // The blank at the end keeps "--dport 80 " from matching a longer port such as 8080.
    const std::string port = i == 0 ? "--dport 80 " : "--dport 443 ";
    // iptables-save prints rules in its own form: a single address gets /32, and the days appear
    // under --weekdays, not under the --days of the queued text.
    EXPECT_TRUE(Contains(access[i], "-s 192.168.1.10/32 -d 10.1.0.0/16"))
        << access[i];
    EXPECT_TRUE(Contains(access[i], port)) << access[i];
    EXPECT_TRUE(Contains(access[i], "--weekdays Mon,Tue,Wed,Thu,Fri"))
        << access[i];
    EXPECT_TRUE(Contains(access[i], "-j DROP")) << access[i];
  }
  Lines proxy = ns->ChainRules("filter", "proxyinput");
  // One DROP for the blocked web proxy and four ACCEPT rules, one per proxy port.
  ASSERT_EQ(proxy.size(), 5u) << r.err;
  // The web DROP heads the chain, above the four ACCEPT rules.
  EXPECT_TRUE(Contains(proxy[0], "--dport 3128")) << proxy[0];
  // The first matching rule decides. Port 3128 also has an ACCEPT further down, so the DROP takes
  // effect only because it stands above it.
  EXPECT_TRUE(Contains(proxy[0], "-j DROP")) << proxy[0];
  EXPECT_TRUE(Contains(proxy[0], "--src-range 192.168.1.10")) << proxy[0];
  // The ports in listing order. A rule inserted with -I goes above the earlier ones, so the
  // listing runs from the last inserted to the first.
  const char* accept_ports[] = {"5060", "16667", "8110", "3128"};
  for (size_t i = 1; i < 5; ++i) {
    // Index 0 is the DROP, so rule i goes with port i - 1. The blank at the end again stops a
    // match on a longer number.
    EXPECT_TRUE(
        Contains(proxy[i], std::string("--dport ") + accept_ports[i - 1] + " "))
        << proxy[i];
    EXPECT_TRUE(Contains(proxy[i], "-j ACCEPT")) << proxy[i];
  }

  // Uses the same arguments as the login, since logout works out from them which rules to delete.
  Lines logout = {"unloaduserrules"};
  logout.insert(logout.end(), kUser1.begin(), kUser1.end());
  r = txtest::RunTxhost(logout, root_, env, ns.get());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), before_access);
  EXPECT_EQ(ns->ChainRules("filter", "proxyinput"), before_proxy);
}

}  // namespace

// Paths B and C on real netfilter, with one address, a range and a MAC
// alone: the login installs exactly its rule set (every rule names the
// user's source) and the logout takes it all back. Two devices of one
// user, each by MAC alone, are two logins: the second keeps the first's
// rules.
TEST_F(UserCommandTest, NotMonitoredPathsInANamespace) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec("INSERT INTO account (login, ifCtl) VALUES ('off1', 'off')");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=3128\n");
  const txtest::Env env = txtest::AppliedRunEnv();
  // Differs from kMac in the last pair only, so a match on one device can't be taken for the
  // other.
  const char kMac2[] = "00:11:22:33:44:66";
  // One login: what follows -p and -m, and the text by which its rules are recognised in the
  // listing.
  struct Device {
    const char* ip;
    const char* mac;
    const char* match;  // what iptables-save shows of the source
  };
  const struct {
    const char* what;
    std::vector<Device> devices;
  } cases[] = {
      {"one address", {{"192.168.1.30", "-t", "-s 192.168.1.30/32 "}}},
      {"a range",
       {{"192.168.1.30-192.168.1.40", "-t",
         "-m iprange --src-range 192.168.1.30-192.168.1.40 "}}},
      {"a MAC alone (-p -t)", {{"-t", kMac, "--mac-source 00:11:22:33:44:55"}}},
      {"a MAC alone (-p \"\")", {{"", kMac, "--mac-source 00:11:22:33:44:55"}}},
      {"two devices by MAC alone",
       {{"-t", kMac, "--mac-source 00:11:22:33:44:55"},
        {"-t", kMac2, "--mac-source 00:11:22:33:44:66"}}},
  };
  // The order must agree with the expected counts below, which are read with the same index.
  const std::pair<const char*, const char*> chains[] = {
      {"filter", "useraccess"},
      {"filter", "proxyinput"},
      {"mangle", "authmangle"}};
  // The second letter tells the two settings apart, 'f' in off and 'n' in on. The counts for
  // useraccess, proxyinput and authmangle are therefore 1, 0, 0 with off and 0, 4, 1 with on.
  for (const char* auth : {"off", "on"}) {
    root_.Write("/var/tarvex/pf/settings", std::string("ENABLE=") + auth);
    // Path B: one accept rule; path C: four proxy rules and the mark rule.
    const size_t expected[] = {auth[1] == 'f' ? 1u : 0u,
                               auth[1] == 'f' ? 0u : 4u,
                               auth[1] == 'f' ? 0u : 1u};
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + ", authentication " + auth;
      // Taken anew for each case, so every case is measured against the state it starts from.
      std::vector<Lines> before;
      for (const auto& [table, chain] : chains)
        before.push_back(ns->ChainRules(table, chain));
      // All devices log in before any chain is read, so a second login that replaced the rules of
      // the first would show in the counts.
      for (const Device& d : c.devices) {
        ProcessResult r = txtest::RunTxhost(
            {"loaduserrules", "-u", "off1", "-p", d.ip, "-m", d.mac}, root_,
            env, ns.get());
        EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules.") << what << r.err;
      }
      for (size_t i = 0; i < 3; ++i) {
        const Lines now = ns->ChainRules(chains[i].first, chains[i].second);
        // With two devices and authentication on, proxyinput has to grow by 4 * 2 = 8 rules and
        // authmangle by 1 * 2 = 2.
        EXPECT_EQ(now.size(), before[i].size() + expected[i] * c.devices.size())
            << what << " " << chains[i].second;
        for (size_t k = 0; k < c.devices.size(); ++k) {
          // The total alone could hide a wrong split, so the rules naming each device are counted
          // too: 4 of the 8 for either one. A rule without the user's source would be missing from
          // this count.
          size_t named = 0;
          for (const std::string& rule : now)
            named += Contains(rule, c.devices[k].match) ? 1 : 0;
          EXPECT_EQ(named, expected[i])
              << what << " " << chains[i].second << " " << c.devices[k].match;
        }
      }
      for (const Device& d : c.devices) {
        ProcessResult r = txtest::RunTxhost(
            {"unloaduserrules", "-u", "off1", "-p", d.ip, "-m", d.mac}, root_,
            env, ns.get());
        EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << what << r.err;
      }
      // Compared once all devices are logged out, as rules of a device still logged in would
      // rightly remain.
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ns->ChainRules(chains[i].first, chains[i].second), before[i])
            << what << " " << chains[i].second;
      }
    }
  }
}

// A login by MAC alone under policy control while the companion module
// leaves the MAC match out of the user's rules: no rule could name the
// user, so login and logout fail saying so, and nothing is queued without
// a source.
TEST_F(UserCommandTest, MacAloneWithoutMacMatchIsRefusedWithItsReason) {
  db_->Exec(kWorkedExample);
  // The worked example gives the policy, and this turns the account's MAC lock off. Together with
  // the companion module switched on below, that keeps the MAC out of the user's rules.
  db_->Exec("UPDATE account SET ipbindmac = 'off' WHERE login = 'user1'");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=3128\n");
  // "-t" stands for no address, so the MAC is the only thing left that could name the user.
  const Lines args = {"-u", "user1", "-p", "-t", "-m", kMac};
  const char kReason[] =
      "a login by MAC alone cannot be matched: the companion module "
      "(/var/tarvex/halvorane/settings ENABLE=on) leaves the MAC out of the "
      "user's rules; log in with the address";
  ProcessResult r = Login(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r), std::string("Load User Rules Fail!") + kReason);
  // Access rules of a policy contain " -t filter", so this text in any queued line would mean that
  // one had been queued without a source. A lone "commit" passes.
  for (const std::string& line : recorded_)
    EXPECT_FALSE(Contains(line, " -t ")) << line;
  // Logout would have to build the same rules in order to delete them, so it has to refuse for the
  // same reason.
  r = Logout(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r),
            std::string("Unload User Rules Fail!") + kReason);
  for (const std::string& line : recorded_)
    EXPECT_FALSE(Contains(line, " -t ")) << line;
}
