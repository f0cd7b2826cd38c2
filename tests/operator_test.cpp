// txhost's operator commands end to end, in network namespaces of the
// tests' own: check on a good gateway tree and on one fault at a time,
// setup-chains on damaged and on empty tables, show and purge after a login
// (with the journal that the plug-in writes, and with one made by hand).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "state/boot_id.h"
#include "state/journal.h"
#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Contains;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

// The lines of `text` that start with `prefix`.
Lines Starting(const std::string& text, const std::string& prefix) {
  Lines found;
  for (const std::string& line : txtest::Lines(text)) {
    // A reverse search that starts at position 0 can match nowhere else, so this is a starts-with
    // test that does not scan the whole line.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Runs `argv` in `ns` and fails the test when it does not exit 0.
void MustRun(const txtest::NetNamespace& ns, const Lines& argv) {
  ProcessResult r = ns.Exec(argv);
  // A fatal assertion in a helper returns from the helper alone. The calling test goes on with the
  // failure recorded, so later expectations may fail as a result of this one.
  ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(argv) << ": " << r.err;
}

// A gateway as an operator sets it up: the example settings tree, its
// database settings pointed at the test's database (mode 0600), the
// helper programs, and the chains of gateway/chains.rules in a namespace.
class OperatorTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    // The trailing "/." copies what is in the example folder into the root, and not the folder
    // itself; -a keeps the modes and links.
    ProcessResult copied = txtest::RunProcess(
        {"cp", "-a", txtest::SourcePath("gateway/example/."), root_.path()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    root_.Write("/var/tarvex/mysql/settings", db_->SettingsText(), 0600);
    // Sets the mode whatever the file had before: check warns about database settings that others
    // can read, as CheckWarnsButPasses provokes on purpose.
    ASSERT_EQ(::chmod(root_.Path("/var/tarvex/mysql/settings").c_str(), 0600),
              0);
    // Both helpers do nothing but succeed. check needs them to be there and executable, which two
    // of its faults take away again.
    root_.InstallScript("/usr/bin/tarvexmsg", "exit 0\n");
    root_.InstallScript("/usr/bin/tarvex/l7rule", "exit 0\n");
  }

  // Runs txhost on this test's root with the standard environment. Tests that need another
  // variable, such as TZ or PATH, call RunTxhost themselves.
  ProcessResult Txhost(const Lines& args, const txtest::NetNamespace& ns) {
    return txtest::RunTxhost(args, root_, txtest::AppliedRunEnv(), &ns);
  }
};

// Starts from a tree that passes, then makes one fault at a time, runs check and mends it. A last
// run must pass again, which shows that no fault leaked into the cases after it.
TEST_F(OperatorTest, CheckPassesOnAGoodGatewayAndFailsOnEachFault) {
  TX_NETNS_OR_SKIP(ns);
  ProcessResult good = Txhost({"check"}, *ns);
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_EQ(Starting(good.out, "FAIL"), Lines{}) << good.out;
  // These are matched as substrings, so an entry can stop where the text begins to vary, as "ok
  // database " does before the connection's details.
  for (const char* part :
       {"ok   settings " /* with the resolved path */, "ok   database ",
        "ok   database tables: all ten present",
        "ok   database indexes: the 20 of " /* sql/indexes.sql */,
        "ok   chain filter useraccess: present, hooked once from FORWARD",
        "ok   chain mangle qosdn: present, hooked once from POSTROUTING",
        "ok   policy folder ", "ok   helper ",
        "ok   iptables: ", "ok   iptables-restore: "}) {
    EXPECT_TRUE(Contains(good.out, part)) << part << " in\n" << good.out;
  }
  // The path must be printed with the test's root in front, that is, as the file that was really
  // looked at and not as the bare /var/tarvex path.
  EXPECT_TRUE(Contains(good.out, "settings " + root_.path() +
                                     "/var/tarvex/pf/settings: present"))
      << good.out;

  ProcessResult json = Txhost({"check", "--json"}, *ns);
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_TRUE(Contains(json.out,
                       "\"status\": \"ok\", \"check\": "
                       "\"database tables\""))
      << json.out;

  // The lambdas below capture these strings and ns by reference, so they have to outlive the loop
  // that calls make and mend.
  const std::string settings = db_->SettingsText();
  const std::string helper = root_.Path("/usr/bin/tarvexmsg");
  const std::string userconf = root_.Path("/var/tarvex/userconf");
  struct Fault {
    const char* name;
    std::function<void()> make, mend;
    std::string line;  // the start of the FAIL line it must cause
  } faults[] = {
      {"settings file missing",
       [&] { std::filesystem::remove(root_.Path("/var/tarvex/pf/settings")); },
       [&] { root_.Write("/var/tarvex/pf/settings", "ENABLE=off\n"); },
       "FAIL settings " + root_.Path("/var/tarvex/pf/settings") + ": missing"},
      {"database unreachable",
       [&] {
         // The socket path does not exist, so the connection fails without stopping the test's
         // real database server. The same path must come back in the FAIL line.
         root_.Write("/var/tarvex/mysql/settings",
                     "SOCKET=/nonexistent/sock\nCONNECT_TIMEOUT=2\n", 0600);
       },
       [&] { root_.Write("/var/tarvex/mysql/settings", settings, 0600); },
       "FAIL database TARVEX on root@localhost socket /nonexistent/sock: "
       "cannot connect"},
      {"table missing", [&] { db_->Exec("DROP TABLE l7rule"); },
       [&] {
         // The table comes back empty and without its l7rule_userip index. That costs the later
         // runs a warning at most, and a warning does not change the exit code.
         db_->Exec(
             "CREATE TABLE l7rule (userip VARCHAR(32), l7name VARCHAR(64), "
             "starttime VARCHAR(16), endtime VARCHAR(16), week VARCHAR(64), "
             "ifSysDef VARCHAR(4))");
       },
       "FAIL database tables: missing: l7rule;"},
      {"chain not hooked",
       [&] {
         // Removes the jump and leaves the chain, so check has to tell an unhooked chain from a
         // missing one.
         MustRun(*ns, {"iptables", "-D", "FORWARD", "-j", "useraccess"});
       },
       [&] {
         // useraccess is the last jump in FORWARD to begin with (see kFilterHooks), so appending
         // it restores the original order.
         MustRun(*ns, {"iptables", "-A", "FORWARD", "-j", "useraccess"});
       },
       "FAIL chain filter useraccess: not hooked from FORWARD"},
      {"chain hooked twice",
       [&] {
         MustRun(*ns, {"iptables", "-t", "mangle", "-A", "POSTROUTING", "-j",
                       "qosup"});
       },
       [&] {
         // Deleting by specification takes the first match: qosup, qosdn, qosup becomes qosdn,
         // qosup. The order has changed, but each chain is hooked once again, and the last check
         // of this test expects that to pass.
         MustRun(*ns, {"iptables", "-t", "mangle", "-D", "POSTROUTING", "-j",
                       "qosup"});
       },
       "FAIL chain mangle qosup: hooked 2 times from POSTROUTING"},
      {"policy folder a link",
       [&] {
         // The link leads to the real folder, so all its contents can still be read and the link
         // itself is the one thing left to complain about.
         std::filesystem::rename(userconf, userconf + ".real");
         std::filesystem::create_directory_symlink(userconf + ".real",
                                                   userconf);
       },
       [&] {
         // remove() on a symlink takes away the link and not its target. It has to come first, to
         // free the name for the real folder.
         std::filesystem::remove(userconf);
         std::filesystem::rename(userconf + ".real", userconf);
       },
       "FAIL policy folder " + userconf + ": is a link"},
      {"state folder a link",
       [&] {
         std::filesystem::create_directories(root_.Path("/elsewhere"));
         // A fresh tree has no state folder, so the parent is made first or the link could not be
         // created.
         std::filesystem::create_directories(root_.Path("/var/lib"));
         std::filesystem::create_directory_symlink(
             root_.Path("/elsewhere"), root_.Path("/var/lib/sysrulesloader"));
       },
       [&] { std::filesystem::remove(root_.Path("/var/lib/sysrulesloader")); },
       "FAIL state folder " + root_.Path("/var/lib/sysrulesloader") +
           ": is a link"},
      {"helper missing", [&] { std::filesystem::remove(helper); },
       [&] { root_.InstallScript("/usr/bin/tarvexmsg", "exit 0\n"); },
       "FAIL helper " + helper + ": missing"},
      {"helper not executable", [&] { ::chmod(helper.c_str(), 0644); },
       [&] { ::chmod(helper.c_str(), 0755); },
       "FAIL helper " + helper + ": not an executable file"},
  };
  for (const Fault& fault : faults) {
    fault.make();
    ProcessResult r = Txhost({"check"}, *ns);
    // Mended before the expectations, right after the run, so that a failed expectation cannot
    // carry the fault into the next case.
    fault.mend();
    EXPECT_EQ(r.exit_code, 1) << fault.name << "\n" << r.out;
    Lines failed = Starting(r.out, "FAIL");
    // One matching FAIL line is enough, since an unreachable database may add a second one about
    // its tables; the limit of two is checked further down.
    bool named = false;
    for (const std::string& line : failed)
      named |= line.rfind(fault.line, 0) == 0;
    EXPECT_TRUE(named) << fault.name << ": no line starting\n  " << fault.line
                       << "\nin\n"
                       << r.out;
    // Nothing else failed: each fault names itself only (an unreachable
    // database also leaves its tables unchecked).
    EXPECT_LE(failed.size(), 2u) << fault.name << "\n" << r.out;
  }
  // Without this run a broken mend could go unnoticed: the cases after it would still find their
  // own FAIL line.
  ProcessResult again = Txhost({"check"}, *ns);
  EXPECT_EQ(again.exit_code, 0) << "the faults were not all mended:\n"
                                << again.out;
}

// What works but is worth the operator's eye: a warning, and exit 0.
TEST_F(OperatorTest, CheckWarnsButPasses) {
  // Each case here changes something that check should mention without failing. The last one
  // changes nothing, because the tree starts without a state folder.
  TX_NETNS_OR_SKIP(ns);
  const std::string settings = root_.Path("/var/tarvex/mysql/settings");
  struct timeval now;
  struct timezone kernel_zone;
  ASSERT_EQ(::gettimeofday(&now, &kernel_zone), 0);
  // The zone in the text only where the kernel's is UTC, as on most hosts.
  const std::string zone_line =
      kernel_zone.tz_minuteswest == 0
          ? "WARN time zone: the kernel's zone is UTC+00:00, the local one "
            "UTC+09:00"
          : "WARN time zone: ";
  // A case with nothing to make or mend carries empty lambdas, so the loop can call both without a
  // test.
  struct {
    const char* name;
    std::function<void()> make, mend;
    txtest::Env env;
    std::string line;  // the start of the WARN line it must cause
  } cases[] = {
      {"database settings readable by all",
       [&] { ::chmod(settings.c_str(), 0644); },
       [&] { ::chmod(settings.c_str(), 0600); },
       {},
       "WARN settings " + settings + ": readable by others"},
      // A POSIX zone needs no zone files: the local clock 9 hours ahead of
      // the kernel's zone (UTC here), which --kerneltz follows.
      {"local zone other than the kernel's",
       [] {},
       [] {},
       {{"TZ", "JST-9"}},
       zone_line},
      // A database made before the indexes: the commands work, slowly.
      {"database without an index of indexes.sql",
       [&] { db_->Exec("ALTER TABLE l7rule DROP INDEX l7rule_userip"); },
       [&] { db_->Exec("CREATE INDEX l7rule_userip ON l7rule (userip)"); },
       {},
       "WARN database indexes: missing: l7rule.l7rule_userip; the commands "
       "work but slowly on a large policy: load "},
      {"no state folder yet",
       [] {},
       [] {},
       {},
       "WARN state folder " + root_.Path("/var/lib/sysrulesloader") +
           ": not there yet"},
  };
  for (const auto& c : cases) {
    c.make();
    txtest::Env env = txtest::AppliedRunEnv();
    // insert keeps a key that is already there, so a case can add a variable such as TZ but cannot
    // replace one of the standard environment.
    env.insert(c.env.begin(), c.env.end());
    ProcessResult r = txtest::RunTxhost({"check"}, root_, env, ns.get());
    // As with the faults above, the state is put back before anything is judged.
    c.mend();
    // The exit code tells a warning from a failure: 0 here, 1 for the faults of the test before.
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out;
    bool named = false;
    for (const std::string& line : Starting(r.out, "WARN")) {
      named |= line.rfind(c.line, 0) == 0;
    }
    EXPECT_TRUE(named) << c.name << ": no line starting\n  " << c.line
                       << "\nin\n"
                       << r.out;
  }
}

// The hooks of the gateway's chains as chains.rules leaves them.
const Lines kFilterHooks = {"-A INPUT -j proxyinput", "-A FORWARD -j fwdpolicy",
                            "-A FORWARD -j useraccess"};
// The tests compare both lists as whole vectors, so the order of the jumps counts: a rule that
// fwdpolicy drops never gets to useraccess in FORWARD.
const Lines kMangleHooks = {"-A PREROUTING -j authmangle",
                            "-A POSTROUTING -j qosup",
                            "-A POSTROUTING -j qosdn"};

// Picks out of iptables-save's text the jumps from built-in chains, in the order they stand. Rules
// inside the gateway's own chains are left out, so tests can add some without disturbing the
// comparison with kFilterHooks and kMangleHooks.
Lines Hooks(const txtest::NetNamespace& ns, const std::string& table) {
  Lines hooks;
  for (const std::string& rule : Starting(ns.Save(table), "-A ")) {
    if (Contains(rule, " -j ") && rule.find(" -j ") == rule.rfind(" -j ") &&
        std::isupper(static_cast<unsigned char>(rule[3]))) {
      hooks.push_back(rule);
    }
  }
  return hooks;
}

// Damages the chains in three ways while rules stand in them, then runs setup-chains twice: the
// first run must mend everything and touch no rule, the second must find nothing to do.
TEST_F(OperatorTest, SetupChainsMendsHooksAndKeepsRulesWhenRunTwice) {
  TX_NETNS_OR_SKIP(ns);
  // A gateway in use, then damaged: rules in the chains, a hook missing,
  // one doubled (as a second load of chains.rules leaves it), a chain gone.
  MustRun(*ns, {"iptables", "-A", "useraccess", "-s", "192.168.1.10", "-j",
                "ACCEPT"});
  MustRun(*ns, {"iptables", "-A", "fwdpolicy", "-p", "tcp", "--dport", "25",
                "-j", "DROP"});
  MustRun(*ns, {"iptables", "-t", "mangle", "-A", "qosup", "-m", "mark",
                "--mark", "1", "-j", "CLASSIFY", "--set-class", "1:10"});
  MustRun(*ns, {"iptables", "-D", "FORWARD", "-j", "fwdpolicy"});
  MustRun(*ns, {"iptables", "-A", "INPUT", "-j", "proxyinput"});
  // The jump goes before the chain, because iptables refuses to delete a chain that a rule still
  // refers to.
  MustRun(*ns,
          {"iptables", "-t", "mangle", "-D", "POSTROUTING", "-j", "qosdn"});
  MustRun(*ns, {"iptables", "-t", "mangle", "-X", "qosdn"});
  // Taken after the damage and before the first run, so the comparisons at the end show that
  // setup-chains neither lost, doubled nor reordered these rules.
  const Lines access = ns->ChainRules("filter", "useraccess");
  const Lines policy = ns->ChainRules("filter", "fwdpolicy");
  const Lines qosup = ns->ChainRules("mangle", "qosup");

  ProcessResult first = Txhost({"setup-chains"}, *ns);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // One message for a chain left alone and one for each kind of damage: the lost hook, the doubled
  // hook and the deleted chain.
  for (const char* said :
       {"setup-chains: filter useraccess: chain exists, kept as it is",
        "setup-chains: filter FORWARD -j fwdpolicy: hooked",
        "setup-chains: filter INPUT -j proxyinput: 1 extra jump(s) removed",
        "setup-chains: mangle qosdn: chain created"}) {
    EXPECT_TRUE(Contains(first.out, said)) << said << " in\n" << first.out;
  }
  // Running it again on a mended gateway must be harmless, and it has to say that it changed
  // nothing, not report the same repairs again.
  ProcessResult second = Txhost({"setup-chains"}, *ns);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(Contains(second.out, "setup-chains: nothing to change"))
      << second.out;

  // Position matters here. With its hook gone, FORWARD held just the jump to useraccess; a repair
  // that appended fwdpolicy would leave it second, while kFilterHooks wants it first.
  EXPECT_EQ(Hooks(*ns, "filter"), kFilterHooks);
  EXPECT_EQ(Hooks(*ns, "mangle"), kMangleHooks);
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), access);
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), policy);
  EXPECT_EQ(ns->ChainRules("mangle", "qosup"), qosup);
  // Cross-check with the other command: what setup-chains leaves must satisfy check. Just the
  // chain lines are looked at, not the exit code.
  ProcessResult check = Txhost({"check"}, *ns);
  EXPECT_EQ(Starting(check.out, "FAIL chain"), Lines{}) << check.out;
}

// Starts from nothing, as on a gateway where chains.rules was never loaded. The result must equal
// the same two hook lists that the repair test uses, so both ways of setting up a gateway agree.
TEST_F(OperatorTest, SetupChainsOnEmptyTablesBuildsWhatChainsRulesBuilds) {
  TX_NETNS_OR_SKIP(ns);
  for (const char* table : {"filter", "mangle"}) {
    // Flush first: it empties the built-in chains too, which removes the jumps. -X would otherwise
    // refuse the chains that still hold rules or are jumped to.
    MustRun(*ns, {"iptables", "-t", table, "-F"});
    MustRun(*ns, {"iptables", "-t", table, "-X"});
  }
  ProcessResult r = Txhost({"setup-chains"}, *ns);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Hooks(*ns, "filter"), kFilterHooks);
  EXPECT_EQ(Hooks(*ns, "mangle"), kMangleHooks);
  // iptables-save declares a chain on a line that starts with a colon, so the colon makes this
  // match the chain itself and not a jump to it.
  for (const char* chain : {":useraccess", ":fwdpolicy", ":proxyinput"}) {
    EXPECT_TRUE(Contains(ns->Save("filter"), chain)) << chain;
  }
  for (const char* chain : {":authmangle", ":qosup", ":qosdn"}) {
    EXPECT_TRUE(Contains(ns->Save("mangle"), chain)) << chain;
  }
}

// One monitored user whose policy drops the web to 10.1.0.0/16 at work.
const char kPolicy[] =
    "INSERT INTO account VALUES ('user1', 'on', 'off', '1');"
    "INSERT INTO user_policy (user, service, time, action) VALUES "
    "('user1', 'web', 'worktime', 'DROP');"
    "INSERT INTO service VALUES (1, 'web');"
    "INSERT INTO service_policy VALUES (1, 'ip', '7'), (1, 'port', '3');"
    "INSERT INTO ip_segment VALUES ('7', '0', '0', '10.1.0.0/16');"
    "INSERT INTO port_segment VALUES ('3', 'g', 'tcp', '80');"
    "INSERT INTO time_segment VALUES ('1', 'worktime', '08:00-18:00', "
    "'1,2,3,4,5')";
const char kAddress[] = "192.168.1.10";
// Shared by login and logout: both commands take the same user, address and MAC, so the logout
// names exactly the session that the login opened.
const Lines kLogin = {"-u", "user1", "-p", kAddress, "-m", "00:11:22:33:44:55"};

// A login, a logout that fails for lack of the database, and a purge that has to clean up after
// it. The rules of others are put in first and compared at the end, since purge must remove by
// exact owner and not by any mention of the address.
TEST_F(OperatorTest, ShowAndPurgeAfterALoginWhoseLogoutFailed) {
  TX_NETNS_OR_SKIP(ns);
  // Must be in the database before the login, which builds the user's rules from it.
  db_->Exec(kPolicy);
  // What purge must leave: the administrator's rules naming the address,
  // a mark, another address that starts the same, a negated source.
  MustRun(*ns, {"iptables", "-A", "fwdpolicy", "-s", kAddress, "-j", "DROP"});
  MustRun(*ns, {"iptables", "-t", "mangle", "-A", "qosup", "-s", kAddress, "-j",
                "CLASSIFY", "--set-class", "1:10"});
  MustRun(*ns, {"iptables", "-A", "useraccess", "-s", "192.168.1.100", "-j",
                "ACCEPT"});
  // This rule is about every source except the user, so it must stay although it contains the
  // user's address as a whole word.
  MustRun(*ns, {"iptables", "-A", "useraccess", "!", "-s", kAddress, "-d",
                "10.9.9.9", "-j", "DROP"});
  Lines login = {"loaduserrules"};
  login.insert(login.end(), kLogin.begin(), kLogin.end());
  ProcessResult r = Txhost(login, *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines user_rules_added;
  for (const std::string& rule : ns->ChainRules("filter", "useraccess")) {
    if (Contains(rule, "-s 192.168.1.10/32 -d 10.1.0.0/16")) {
      user_rules_added.push_back(rule);
    }
  }
  // Exactly one is needed, because the checks of show and purge below quote user_rules_added[0] as
  // the user's rule.
  ASSERT_EQ(user_rules_added.size(), 1u) << ns->Save("filter");
  // The login also adds to proxyinput. Were it empty here, finding it empty after the purge would
  // prove nothing.
  ASSERT_FALSE(Starting(ns->Save("filter"), "-A proxyinput").empty());

  // The journal that a login leaves, and one of another user.
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  txstate::Journal journal;
  journal.boot = txstate::BootId();
  journal.user = "user1";
  journal.address = kAddress;
  journal.mac = "00:11:22:33:44:55";
  // A made-up jump to X, which the login did not add. When show prints it, the text has come from
  // this journal and not from the chains.
  journal.lines = {"iptables -A useraccess -s 192.168.1.10 -j X"};
  const std::string journal_path =
      txstate::JournalDir() + "/" + txstate::UserJournalName("user1", kAddress);
  ASSERT_TRUE(txstate::WriteJournalFile(journal_path, journal).ok());
  txstate::Journal other;
  // boot keeps its default here, unlike in the first journal. That difference is what makes show
  // report this one as from an earlier boot.
  other.user = "user2";
  other.address = "192.168.1.100";
  // "-t" is what the command line takes in place of a MAC when there is none.
  other.mac = "-t";
  const std::string other_path =
      txstate::JournalDir() + "/" +
      txstate::UserJournalName("user2", "192.168.1.100");
  ASSERT_TRUE(txstate::WriteJournalFile(other_path, other).ok());

  // By address or by user name, show must come to the same rules and the same journal.
  for (const std::string& who : {std::string(kAddress), std::string("user1")}) {
    ProcessResult shown = Txhost({"show", who}, *ns);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out, "  filter  " + user_rules_added[0]))
        << shown.out;
    EXPECT_TRUE(Contains(shown.out,
                         "  filter  -A fwdpolicy -s "
                         "192.168.1.10/32 -j DROP"))
        << shown.out;
    EXPECT_TRUE(Contains(shown.out, "  mangle  -A qosup -s 192.168.1.10/32"))
        << shown.out;
    // The neighbour's rule must not slip in by a prefix match, nor user2's journal along with it.
    EXPECT_FALSE(Contains(shown.out, "192.168.1.100")) << shown.out;
    EXPECT_TRUE(Contains(shown.out,
                         "journal " + journal_path +
                             ":\n  user user1, address 192.168.1.10, mac "
                             "00:11:22:33:44:55, written since the last boot\n"
                             "  line iptables -A useraccess -s 192.168.1.10 "
                             "-j X\n"))
        << shown.out;
  }
  ProcessResult unknown = Txhost({"show", "nobody_here"}, *ns);
  // show gets from a name to an address through the journals. Without a journal for that name
  // there is nothing to look up, so it asks for the address and exits 1.
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(Contains(unknown.err, "give the address instead")) << unknown.err;

  // The logout cannot reach the database: the user's rules stay.
  root_.Write("/var/tarvex/mysql/settings",
              "SOCKET=/nonexistent/sock\nCONNECT_TIMEOUT=2\n", 0600);
  Lines logout = {"unloaduserrules"};
  logout.insert(logout.end(), kLogin.begin(), kLogin.end());
  r = Txhost(logout, *ns);
  EXPECT_EQ(r.exit_code, 1);
  // Fatal on purpose: if the failed logout had removed the rule, the purge below would have
  // nothing to prove.
  ASSERT_TRUE(Contains(ns->Save("filter"), user_rules_added[0]));

  // Taken right before the purge, so a difference afterwards can only come from the purge.
  const Lines policy = ns->ChainRules("filter", "fwdpolicy");
  const Lines qosup = ns->ChainRules("mangle", "qosup");
  // Purge still removes the rules and the journal; the l7rule rows wait for
  // the database, and purge says so.
  ProcessResult purged = Txhost({"purge", kAddress}, *ns);
  // Partial success counts as failure: the rules and the journal are gone, but the exit code is 1
  // because the l7rule rows could not be reached.
  EXPECT_EQ(purged.exit_code, 1) << purged.err;
  EXPECT_TRUE(Contains(purged.err, "the l7rule rows were left as they were"))
      << purged.err;
  // The database must be reachable again for the second purge at the end, which is expected to
  // exit 0.
  root_.Write("/var/tarvex/mysql/settings", db_->SettingsText(), 0600);
  EXPECT_TRUE(
      Contains(purged.out, "purge: removed filter  " + user_rules_added[0]))
      << purged.out;
  EXPECT_TRUE(Contains(purged.out, "purge: removed journal " + journal_path))
      << purged.out;
  EXPECT_TRUE(Contains(purged.out, "purge: 192.168.1.10: "));

  // The exact remainder, in order: the neighbour's rule and the negated one. The user's own rule
  // has gone from between or after them without disturbing either.
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"),
            (Lines{"-A useraccess -s 192.168.1.100/32 -j ACCEPT",
                   "-A useraccess ! -s 192.168.1.10/32 -d 10.9.9.9/32 -j "
                   "DROP"}));
  EXPECT_EQ(ns->ChainRules("filter", "proxyinput"), Lines{});
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), policy);
  EXPECT_EQ(ns->ChainRules("mangle", "qosup"), qosup);
  EXPECT_FALSE(std::filesystem::exists(journal_path));
  // user2's journal lies in the same folder, so the purge must have picked by address and not
  // emptied the folder.
  EXPECT_TRUE(std::filesystem::exists(other_path));

  // The other user's journal, written in no boot of this kernel, is shown
  // as of an earlier boot.
  ProcessResult stale = Txhost({"show", "user2"}, *ns);
  // An old journal is still shown, with exit 0; its boot changes the wording and not whether it is
  // found.
  EXPECT_EQ(stale.exit_code, 0) << stale.err;
  EXPECT_TRUE(Contains(stale.out,
                       "  user user2, address 192.168.1.100, mac "
                       "-t, from an earlier boot: its rules are taken back "
                       "where present by the next command for it, or by "
                       "txhost setup-chains\n"))
      << stale.out;
  EXPECT_TRUE(Contains(stale.out,
                       "  filter  -A useraccess -s "
                       "192.168.1.100/32 -j ACCEPT\n"))
      << stale.out;

  // A second purge finds nothing and says so.
  ProcessResult again = Txhost({"purge", kAddress}, *ns);
  // Nothing to remove is not an error. A purge can therefore be repeated, for instance once the
  // database is back after the exit 1 above.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(Contains(again.out,
                       "purge: 192.168.1.10: 0 rule(s) and 0 journal(s) "
                       "removed"))
      << again.out;
}

// What the plug-in itself leaves after a login whose logout never ran (the
// daemon died): show finds its journal by address and by user, purge
// removes that journal and the login's rules, and the logout that comes
// late finds nothing, needs nothing and says so cleanly.
TEST_F(OperatorTest, ShowAndPurgeWhatARealLoginLeft) {
  // Unlike the test before, no journal is made by hand here: login, show, purge and late logout
  // have to agree on the file that the login itself writes.
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kPolicy);
  Lines login = {"loaduserrules"};
  login.insert(login.end(), kLogin.begin(), kLogin.end());
  ProcessResult r = Txhost(login, *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No other rules are put in these two chains, so whatever stands in them now belongs to the
  // login. The number purge reports is later computed from their sizes.
  const Lines access = ns->ChainRules("filter", "useraccess");
  const Lines proxy = ns->ChainRules("filter", "proxyinput");
  ASSERT_EQ(access.size(), 1u) << ns->Save("filter");
  ASSERT_FALSE(proxy.empty());

  // Spelled out in full and not built with the txstate helpers, so a change of the folder or of
  // the naming scheme fails here even if writer and reader change together.
  const std::string journal_path =
      root_.Path("/var/lib/sysrulesloader/journal/user_user1_192.168.1.10");
  StatusOr<std::optional<txstate::Journal>> read =
      txstate::ReadJournalFile(journal_path);
  // Two layers to pass: ok() says that the read worked, has_value() that there was a journal to
  // read. Both are needed before the double dereference below.
  ASSERT_TRUE(read.ok() && read->has_value())
      << "no journal where show and purge look: " << read.reason();
  ASSERT_FALSE((*read)->lines.empty());
  // Refers into `read`, which lives to the end of the test, so the contents stay usable after the
  // purge has deleted the file.
  const txstate::Journal& journal = **read;

  for (const std::string& who : {std::string(kAddress), std::string("user1")}) {
    ProcessResult shown = Txhost({"show", who}, *ns);
    EXPECT_EQ(shown.exit_code, 0) << who << ": " << shown.err;
    EXPECT_TRUE(Contains(shown.out, "  filter  " + access[0] + "\n"))
        << shown.out;
    // Every rule is looked for with its line end, so a longer rule that merely starts the same
    // does not count.
    for (const std::string& rule : proxy) {
      EXPECT_TRUE(Contains(shown.out, "  filter  " + rule + "\n"))
          << rule << " in\n"
          << shown.out;
    }
    // The expected block is put together from the parsed journal, one "line" entry per rule in
    // file order, and searched as a whole. A missing, extra or reordered entry therefore fails.
    std::string listed = "journal " + journal_path +
                         ":\n  user user1, address 192.168.1.10, mac " +
                         journal.mac + ", written since the last boot\n";
    for (const std::string& line : journal.lines) {
      listed += "  line " + line + "\n";
    }
    EXPECT_TRUE(Contains(shown.out, listed)) << listed << "in\n" << shown.out;
  }

  ProcessResult purged = Txhost({"purge", kAddress}, *ns);
  EXPECT_EQ(purged.exit_code, 0) << purged.err;
  // The count covers both chains: with 1 rule in useraccess and 2 in proxyinput the text would be
  // "3 rule(s) and 1 journal(s) removed".
  const std::string removed = std::to_string(access.size() + proxy.size()) +
                              " rule(s) and 1 journal(s) removed";
  EXPECT_TRUE(Contains(purged.out, "purge: 192.168.1.10: " + removed))
      << purged.out;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{});
  EXPECT_EQ(ns->ChainRules("filter", "proxyinput"), Lines{});
  EXPECT_FALSE(std::filesystem::exists(journal_path));

  // By address the question can still be answered, with "(none)" and exit 0, although nothing is
  // left.
  ProcessResult shown = Txhost({"show", kAddress}, *ns);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_TRUE(Contains(shown.out,
                       "rules for 192.168.1.10 in the gateway's chains:\n"
                       "  (none)\njournal: none for 192.168.1.10 in "))
      << shown.out;
  // By name it cannot: the purged journal was the link from user1 to an address. So the same state
  // gives exit 1 here.
  ProcessResult by_user = Txhost({"show", "user1"}, *ns);
  EXPECT_EQ(by_user.exit_code, 1);
  EXPECT_TRUE(Contains(by_user.err, "no journal of user \"user1\""))
      << by_user.err;

  // The logout arrives after the purge with the login's own arguments. It must succeed and give
  // its normal reply, although both the rules and the journal it would remove are already gone.
  Lines logout = {"unloaduserrules"};
  logout.insert(logout.end(), kLogin.begin(), kLogin.end());
  r = Txhost(logout, *ns);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.");
  // Searched in both streams, so a complaint about rules left behind fails the test wherever it is
  // printed.
  EXPECT_FALSE(Contains(r.out + r.err, "left behind")) << r.out << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{});
  EXPECT_EQ(ns->ChainRules("filter", "proxyinput"), Lines{});
  EXPECT_FALSE(std::filesystem::exists(journal_path));
}

// Purge by address range, first as a dry run and then for real, followed by calls that must be
// turned down with the usage text.
TEST_F(OperatorTest, PurgeOfARangeAndWrongCalls) {
  TX_NETNS_OR_SKIP(ns);
  const std::string range = "192.168.1.20-192.168.1.29";
  MustRun(*ns, {"iptables", "-A", "useraccess", "-m", "iprange", "--src-range",
                range, "-j", "ACCEPT"});
  MustRun(*ns, {"iptables", "-t", "mangle", "-A", "authmangle", "-m", "iprange",
                "--src-range", range, "-j", "MARK", "--set-mark", "1"});
  // Same start, another end. Only the identical range may match, so this rule has to survive
  // although it covers all the addresses being purged.
  MustRun(*ns, {"iptables", "-A", "useraccess", "-m", "iprange", "--src-range",
                "192.168.1.20-192.168.1.30", "-j", "ACCEPT"});
  // A dry run prints the deletes and leaves the rules.
  const Lines before = ns->ChainRules("filter", "useraccess");
  // Its count is 2: one rule in useraccess and one in authmangle. The third rule has the other
  // range.
  ProcessResult dry = Txhost({"--dry-run", "purge", range}, *ns);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(Contains(dry.out,
                       "dry-run: -D useraccess -m iprange "
                       "--src-range " +
                           range + " -j ACCEPT\n"))
      << dry.out;
  EXPECT_TRUE(Contains(dry.out,
                       "2 rule(s) and 0 journal(s) would be "
                       "removed (dry run: nothing changed)"))
      << dry.out;
  // Compared in both tables, since a dry run that spared filter could still have changed mangle.
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), before);
  EXPECT_EQ(ns->ChainRules("mangle", "authmangle").size(), 1u);

  ProcessResult r = Txhost({"purge", range}, *ns);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The same call without --dry-run must delete what was announced and leave the range that ends
  // in .30.
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"),
            Lines{"-A useraccess -m iprange --src-range "
                  "192.168.1.20-192.168.1.30 -j ACCEPT"});
  EXPECT_EQ(ns->ChainRules("mangle", "authmangle"), Lines{});

  for (const Lines& call :
       {Lines{"purge"}, Lines{"purge", ""},
        Lines{"purge", "1.2.3.4", "5.6.7.8"}, Lines{"show"},
        Lines{"setup-chains", "x"}, Lines{"check", "--xml"}}) {
    ProcessResult wrong = Txhost(call, *ns);
    // Exit 2 marks a wrong call, apart from the 1 of a command that ran and failed. The empty
    // address is among them: it must not be taken as a match for anything.
    EXPECT_EQ(wrong.exit_code, 2) << testing::PrintToString(call);
    EXPECT_TRUE(Contains(wrong.err, "usage: txhost ")) << wrong.err;
  }
}

// A login by MAC alone is shown and purged by its MAC and by its user;
// show --json; purge by an address spelled "/32" removes that login's
// journal and its l7rule rows, and no other address's.
TEST_F(OperatorTest, ShowAndPurgeByMacAndTheL7RowsOfAnAddress) {
  // Two logins side by side, user1 by address alone and dave by MAC alone. Each is purged in turn,
  // and after each purge the other's rule, or the other address's row, must be as it was.
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(
      "INSERT INTO account VALUES ('user1', 'off', 'off', '1'),"
      " ('dave', 'off', 'off', '1');"
      "INSERT INTO l7rule VALUES ('192.168.1.10', 'ftp', '08:00', '18:00', "
      "'1,2', '1'), ('192.168.1.10', 'ssh', '08:00', '18:00', '1,2', '0'),"
      " ('192.168.1.11', 'ftp', '08:00', '18:00', '1,2', '1')");
  // user1 gives "-t" for the MAC. For dave, -p is followed straight by -m, so his address is empty
  // and his rule can match by MAC only.
  ProcessResult in =
      Txhost({"loaduserrules", "-u", "user1", "-p", kAddress, "-m", "-t"}, *ns);
  ASSERT_EQ(in.exit_code, 0) << in.err;
  in = Txhost({"loaduserrules", "-u", "dave", "-p", "-m", "00:16:3E:00:00:28"},
              *ns);
  ASSERT_EQ(in.exit_code, 0) << in.err;
  const Lines access = ns->ChainRules("filter", "useraccess");
  // Checked before access[1] is read. The logins append in the order they ran, so index 0 is
  // user1's rule and index 1 dave's.
  ASSERT_EQ(access.size(), 2u) << ns->Save("filter");
  const std::string dave_rule = access[1];
  ASSERT_TRUE(Contains(dave_rule, "--mac-source")) << dave_rule;

  // The second spelling has single digits where the login had two. It must be brought to the same
  // form, 00:16:3e:00:00:28, or dave's rule would not be found.
  for (const char* who : {"dave", "00:16:3e:0:0:28"}) {
    ProcessResult shown = Txhost({"show", who}, *ns);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out,
                         "rules for MAC 00:16:3e:00:00:28 in the gateway's "
                         "chains:\n  filter  " +
                             dave_rule + "\n"))
        << who << ":\n"
        << shown.out;
    EXPECT_TRUE(Contains(shown.out, "  user dave, address , mac "))
        << shown.out;
  }
  ProcessResult json = Txhost({"show", "--json", "dave"}, *ns);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // The two halves treat absence and case differently: the subject's address is null where the
  // journal's is an empty string, and the journal's line keeps the capitals typed at login while
  // the mac fields are in lower case.
  for (const std::string& part :
       {std::string("{\"who\": \"dave\", \"subjects\": [\n  {\"address\": "
                    "null, \"mac\": \"00:16:3e:00:00:28\", \"rules\": [\n    "
                    "{\"table\": \"filter\", \"chain\": \"useraccess\", "
                    "\"rule\": \"") +
            dave_rule + "\"}]}],",
        std::string("\"user\": \"dave\", \"address\": \"\", \"mac\": "
                    "\"00:16:3e:00:00:28\", \"this_boot\": true, "
                    "\"confirmed\": true, \"lines\": [\"iptables -A useraccess "
                    "-m mac --mac-source "
                    "00:16:3E:00:00:28 -j ACCEPT\"]}]}\n")}) {
    EXPECT_TRUE(Contains(json.out, part)) << part << " in\n" << json.out;
  }

  // The capitals of the login this time; the report still prints the lower-case form.
  ProcessResult by_mac = Txhost({"purge", "00:16:3E:00:00:28"}, *ns);
  EXPECT_EQ(by_mac.exit_code, 0) << by_mac.err;
  EXPECT_TRUE(Contains(by_mac.out,
                       "purge: MAC 00:16:3e:00:00:28: 1 rule(s) "
                       "and 1 journal(s) removed"))
      << by_mac.out;
  // gateway/example turns CUT_CONNECTIONS on: a MAC has no address to cut.
  EXPECT_TRUE(Contains(by_mac.out, "a login by MAC alone")) << by_mac.out;
  // user1's rule is untouched, so the purge by MAC went by the MAC and not by the chain.
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{access[0]});

  ProcessResult by_address = Txhost({"purge", "192.168.1.10/32"}, *ns);
  EXPECT_EQ(by_address.exit_code, 0) << by_address.err;
  EXPECT_TRUE(Contains(by_address.out,
                       "purge: 192.168.1.10: 1 rule(s) and 1 journal(s) "
                       "removed\npurge: 192.168.1.10: 2 l7rule row(s) "
                       "deleted\npurge: 192.168.1.10: cut 0 connection(s)\n"))
      << by_address.out;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{});
  EXPECT_EQ(db_->Query("SELECT userip, l7name FROM l7rule"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"192.168.1.11", "ftp"}}));
  // One journal went with each purge, so the folder must now be empty; a file left under an
  // unexpected name would show up in the failure message.
  Lines left;
  for (const auto& entry : std::filesystem::directory_iterator(
           root_.Path("/var/lib/sysrulesloader/journal"))) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, Lines{});
}

// check warns when CUT_CONNECTIONS is on and the connection tracking table
// cannot be reached (here: no CAP_NET_ADMIN), and says nothing of it when
// the setting is off.
TEST_F(OperatorTest, CheckWarnsWhenCuttingConnectionsCannotWork) {
  TX_NETNS_OR_SKIP(ns);
  // Runs the binary through setpriv and so names the root itself in TARVEX_ROOT. The capability
  // has to go from both sets: when root executes a program, the kernel builds its permitted set
  // from the inheritable and the bounding set together.
  auto check_without_net_admin = [&] {
    return ns->Exec({"setpriv", "--inh-caps=-net_admin",
                     "--bounding-set=-net_admin", TX_TXHOST, "check"},
                    {{"TARVEX_ROOT", root_.path()}});
  };
  ProcessResult on = check_without_net_admin();
  EXPECT_TRUE(
      Contains(on.out, "WARN connection tracking: cannot list the entries: "))
      << on.out << on.err;
  // The warning has to name the setting and its file, so that the operator knows what asks for
  // connection tracking.
  EXPECT_TRUE(Contains(on.out, "CUT_CONNECTIONS=on in " +
                                   root_.Path("/var/tarvex/sysrulesloader/"
                                              "settings")))
      << on.out;
  // Same settings with the capability in place: the line must be missing, which ties the warning
  // to the lost capability.
  ProcessResult good = Txhost({"check"}, *ns);
  EXPECT_FALSE(Contains(good.out, "connection tracking")) << good.out;

  root_.Write("/var/tarvex/sysrulesloader/settings", "CUT_CONNECTIONS=off\n");
  ProcessResult off = check_without_net_admin();
  // The capability is still missing here, so silence means that the setting was looked at first,
  // not that the listing worked.
  EXPECT_FALSE(Contains(off.out, "connection tracking")) << off.out;
}

// sessions takes since, confirmed and the layout from the journal: one
// written ahead of a commit that never ended, in an earlier boot.
TEST_F(OperatorTest, SessionsReportsWhatTheJournalRecords) {
  // No login and no rule exist in this test; whatever sessions prints about erin has to come from
  // the journal written here.
  TX_NETNS_OR_SKIP(ns);
  // How the fields come out: the boot is not this one, so this_boot is false; "unconfirmed" gives
  // confirmed false; "-t" becomes a null mac. since counts seconds from 1970 in UTC: 1700000000 is
  // 19675 days and 80000 seconds, that is 2023-11-14 at 22:13:20.
  root_.Write("/var/lib/sysrulesloader/journal/user_erin_10.0.0.5",
              "sysrulesloader journal 2\nboot another-boot\n"
              "state unconfirmed\nsince 1700000000\nlayout shared\n"
              "user erin\naddress 10.0.0.5\nmac -t\n"
              "line iptables -A useraccess -s 10.0.0.5 -j ACCEPT\n",
              0600);
  ProcessResult json = Txhost({"sessions", "--json"}, *ns);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(Contains(json.out,
                       "{\"user\": \"erin\", \"address\": \"10.0.0.5\", "
                       "\"mac\": null, \"key\": \"user_erin_10.0.0.5\", "
                       "\"since\": \"2023-11-14T22:13:20Z\", \"this_boot\": "
                       "false, \"confirmed\": false, \"layout\": \"shared\""))
      << json.out << json.err;
}

// verify compares the journals with the chains: a login's rule deleted and
// an orphan added by hand are drift (exit 1); --repair --dry-run prints
// the commits and changes nothing; --repair mends both, in journal order,
// and verify then agrees (exit 0); without a listing it cannot tell (2).
TEST_F(OperatorTest, VerifyFindsAndRepairsDrift) {
  // Drift is made in both directions, a rule that a journal lists taken away and one that none
  // lists added, and then reported, previewed and repaired.
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kPolicy);
  Lines login = {"loaduserrules"};
  login.insert(login.end(), kLogin.begin(), kLogin.end());
  ProcessResult r = Txhost(login, *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The full listing right after the login is the state that the repair has to reach again.
  const Lines installed = ns->AllRules();
  const Lines proxy = ns->ChainRules("filter", "proxyinput");
  // At least two, because the first one is deleted below. With another rule left behind it, a
  // repair that merely appended would put the rule back in the wrong place.
  ASSERT_GE(proxy.size(), 2u) << ns->Save("filter");

  ProcessResult agree = Txhost({"verify"}, *ns);
  EXPECT_EQ(agree.exit_code, 0) << agree.out << agree.err;
  EXPECT_TRUE(Contains(agree.out, "verify: agree: 1 journal(s), 0 missing"))
      << agree.out;

  // The first proxy rule deleted by hand, and a rule no journal lists.
  MustRun(*ns, {"sh", "-c", "iptables -D " + proxy[0].substr(3)});
  // The deletion above turns "-A proxyinput ..." into a delete by cutting the first three
  // characters, and leaves it to the shell to split the rest into words.
  MustRun(*ns,
          {"iptables", "-A", "useraccess", "-s", "10.9.9.9", "-j", "ACCEPT"});
  // Kept to show later that the dry run changed nothing, neither mending the loss nor removing the
  // orphan.
  const Lines drifted = ns->AllRules();
  ProcessResult found = Txhost({"verify", "--json"}, *ns);
  // Exit 1 means that journals and chains were compared and differ; the text form must give the
  // same code as the JSON form.
  EXPECT_EQ(found.exit_code, 1) << found.out << found.err;
  EXPECT_TRUE(Contains(found.out, "\"result\": \"drift\"")) << found.out;
  EXPECT_TRUE(Contains(found.out,
                       "{\"table\": \"filter\", \"chain\": \"useraccess\", "
                       "\"rule\": \"-A useraccess -s 10.9.9.9/32 -j ACCEPT\", "
                       "\"user_chain\": true}"))
      << found.out;
  ProcessResult text = Txhost({"verify"}, *ns);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(Contains(text.out, "missing from the chains: ")) << text.out;
  EXPECT_TRUE(Contains(text.out,
                       "verify: orphan filter -A useraccess -s 10.9.9.9/32 -j "
                       "ACCEPT (no journal lists it: an older version's "
                       "leftover or an administrator's own rule)\n"))
      << text.out;

  ProcessResult dry = Txhost({"verify", "--repair", "--dry-run"}, *ns);
  // Still 1, since a dry run leaves the drift in place.
  EXPECT_EQ(dry.exit_code, 1) << dry.out << dry.err;
  EXPECT_TRUE(Contains(dry.out, "would commit *filter\n")) << dry.out;
  EXPECT_TRUE(Contains(dry.out, "  -D useraccess -s 10.9.9.9/32 -j ACCEPT\n"))
      << dry.out;
  EXPECT_EQ(ns->AllRules(), drifted);

  ProcessResult repaired = Txhost({"verify", "--repair"}, *ns);
  // The repair checks its own result and exits by that: 0 once the chains agree with the journals
  // again.
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_TRUE(Contains(repaired.out, "verify: after the repair: agree\n"))
      << repaired.out;
  // Equal to the listing after the login, order included, so the deleted proxy rule is back at its
  // old place and the orphan is gone.
  EXPECT_EQ(ns->AllRules(), installed);
  EXPECT_EQ(Txhost({"verify"}, *ns).exit_code, 0);

  // No iptables-save to list the chains with: whether they agree is not
  // known.
  const std::string bin = root_.Path("/stub-bin");
  // This stub stands in for iptables-save alone and fails at once; the changed PATH makes txhost
  // find it.
  root_.InstallScript("/stub-bin/iptables-save", "exit 1\n");
  txtest::Env env = txtest::AppliedRunEnv();
  env["PATH"] = txtest::PathWith(bin);
  ProcessResult blind = txtest::RunTxhost({"verify"}, root_, env, ns.get());
  // 2 and not 1: a failed listing must not be taken for empty chains, which would report every
  // rule as missing.
  EXPECT_EQ(blind.exit_code, 2) << blind.out << blind.err;
  EXPECT_TRUE(Contains(blind.err, "cannot tell")) << blind.err;
}

// A journal written ahead of a commit that never ended is not drift-checked
// line by line: verify names it and the command to run, and --repair takes
// back only its lines that stand, re-adding none.
TEST_F(OperatorTest, VerifyNamesAnUnconfirmedJournalAndOnlyTakesItBack) {
  // The journal lists two rules and only the first is put in the chain, as if the command had died
  // between writing the journal and finishing its commit.
  TX_NETNS_OR_SKIP(ns);
  MustRun(*ns,
          {"iptables", "-A", "useraccess", "-s", "10.0.0.5", "-j", "ACCEPT"});
  // The boot is the current one, so "unconfirmed" is the sole reason for special treatment. Of the
  // two lines the ACCEPT stands and the DROP does not, hence "1 of its rule(s) stand" below.
  root_.Write("/var/lib/sysrulesloader/journal/user_erin_10.0.0.5",
              "sysrulesloader journal 2\nboot " + txstate::BootId() +
                  "\nstate unconfirmed\nsince 1700000000\nlayout shared\n"
                  "user erin\naddress 10.0.0.5\nmac -t\n"
                  "line iptables -A useraccess -s 10.0.0.5 -j ACCEPT\n"
                  "line iptables -A useraccess -s 10.0.0.5 -j DROP\n",
              0600);
  ProcessResult found = Txhost({"verify"}, *ns);
  EXPECT_EQ(found.exit_code, 1) << found.out << found.err;
  EXPECT_TRUE(Contains(found.out,
                       "verify: user_erin_10.0.0.5 (user erin at 10.0.0.5): "
                       "unconfirmed, a command died before it was final; 1 "
                       "of its rule(s) stand; run the user's logout "
                       "(unloaduserrules -u erin -p 10.0.0.5 -m -t) or txhost "
                       "purge 10.0.0.5\n"))
      << found.out;
  // The DROP line is absent from the chain, but for an unconfirmed journal that is no loss to
  // report: it may never have been installed.
  EXPECT_FALSE(Contains(found.out, "missing from")) << found.out;

  ProcessResult repaired = Txhost({"verify", "--repair"}, *ns);
  EXPECT_EQ(repaired.exit_code, 1) << repaired.out << repaired.err;
  // "verify:" must follow directly on the one delete. An added DROP rule would stand between them
  // and break the match.
  EXPECT_TRUE(Contains(repaired.out,
                       "commit *filter\n  -D useraccess -s 10.0.0.5/32 -j "
                       "ACCEPT\nverify:"))
      << repaired.out << repaired.err;
  // Empty: the ACCEPT was taken back and the DROP was not added.
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{});
}

}  // namespace
