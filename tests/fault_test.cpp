// Faults of the plug-in's peers, end to end: a database server that is not
// there, stops half-way or never answers; iptables-restore missing, an
// iptables that fails every line; a policy directory that cannot be
// written; settings files that are directories; commands on two threads of
// one host. The commands run in command_host, which also checks that each
// run leaves no descriptor and no child process behind (exit status 3).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lines/inverse.h"
#include "state/journal.h"
#include "tests/support/db_proxy.h"
#include "tests/support/harness.h"
#include "tests/support/policies.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

// The rules that a run of commits leaves added: each "-A"/"-I" line not
// taken back by a later "-D" of the same rule.
std::vector<std::string> NetAdded(const std::vector<std::vector<std::string>>& commits) {
  std::vector<std::string> added;
  for (const auto& commit : commits) {
    for (const std::string& line : commit) {
      std::string del = txlines::InverseLine(line).value_or(line);
      if (del != line) {
        added.push_back(del);
        continue;
      }
      auto it = std::find(added.begin(), added.end(), line);
      if (it != added.end()) added.erase(it);
    }
  }
  return added;
}

using txtest::Call;
using txtest::Contains;
using txtest::DbProxy;
using txtest::Env;
using txtest::NetNamespace;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

const char kMac[] = "00:11:22:33:44:55";
using txtest::kUser1;

constexpr const char* kPolicy = txtest::kWebAndAppsPolicy;

// Under valgrind every run is many times slower.
double Slack() { return txtest::UnderValgrind() ? 20.0 : 2.0; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Whether `part` is `whole` with some lines left out, order kept.
bool IsSubsequence(const Lines& part, const Lines& whole) {
  size_t at = 0;
  for (const std::string& line : part) {
    while (at < whole.size() && whole[at] != line) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

// The lines of every commit of a record file, commit by commit.
std::vector<Lines> Commits(const std::string& record) {
  std::vector<Lines> commits;
  Lines current;
  for (const std::string& line : txtest::RecordedLines(record)) {
    if (line == "commit") {
      commits.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return commits;
}

Lines Flatten(const std::vector<Lines>& commits) {
  Lines all;
  for (const Lines& c : commits) all.insert(all.end(), c.begin(), c.end());
  return all;
}

// The "ipbatch: refused: LINE: ..." reports on a host's standard error, as
// the lines that were refused.
Lines RefusedLines(const std::string& err) {
  Lines refused;
  for (const std::string& line : txtest::Refusals(err)) {
    std::string rest = line.substr(std::string("ipbatch: refused: ").size());
    // The line itself ends before ": " and the message; a rule line holds
    // no ": " of its own in these tests.
    refused.push_back(rest.substr(0, rest.find(": ")));
  }
  return refused;
}

// One run of command_host.
struct HostRun {
  ProcessResult r;
  std::vector<Lines> commits;  // what the executor committed (record mode)
  std::vector<Call> calls;     // the outside programs that ran
  double seconds = 0;
};

class FaultTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    root_.Write("/var/tarvex/userconf/.keep", "");
    calls_ = root_.Path("/calls");
    // Outside a namespace the proxy rules' iptables must be a stub.
    txtest::InstallCommandStubs(root_, root_.Path("/stubbin"), calls_);
  }

  struct Options {
    Env env;
    const NetNamespace* ns = nullptr;  // null: record mode, stub iptables
    bool threads = false;
    std::string tag;                   // keeps the files of parallel runs apart
    std::vector<std::string> wrapper;  // argv put before command_host
  };

  // Runs `commands` (separated by "--and") in command_host with TARVEX_ROOT
  // set. Without a namespace the executor records and applies nothing.
  HostRun Host(const Lines& commands, const Options& options) {
    // Runs with a tag run at the same time: they share the stubs' log, so
    // their calls are left for the caller to read from calls_.
    const std::string record = root_.Path("/record" + options.tag);
    std::filesystem::remove(record);
    if (options.tag.empty()) std::filesystem::remove(calls_);
    Lines argv = options.wrapper;
    argv.insert(argv.end(), {TX_COMMAND_HOST, "--plugin", TX_PLUGIN});
    if (options.threads) argv.push_back("--threads");
    argv.insert(argv.end(), commands.begin(), commands.end());
    Env env = options.ns != nullptr
                  ? txtest::AppliedRunEnv()
                  : txtest::RecordRunEnv(record, root_.Path("/stubbin"));
    env["TARVEX_ROOT"] = root_.path();
    for (const auto& [key, value] : options.env) env[key] = value;
    auto start = std::chrono::steady_clock::now();
    HostRun run;
    run.r = options.ns != nullptr ? options.ns->Exec(argv, env)
                                  : txtest::RunProcess(argv, env);
    run.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    run.commits = Commits(record);
    if (options.tag.empty()) run.calls = txtest::RecordedCalls(calls_);
    return run;
  }
  HostRun Host(const Lines& commands) { return Host(commands, Options()); }

  void PointAt(const DbProxy& proxy) {
    root_.Write("/var/tarvex/mysql/settings", proxy.SettingsText(db_->name()));
  }

  std::string calls_;
};

Lines Command(const std::string& name, const Lines& args = {}) {
  Lines command = {name};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Without a reachable server every command replies its failure text at
// once, or after its connection attempts' timeouts, and applies nothing.
TEST_F(FaultTest, EveryCommandFailsInTimeWithoutItsServer) {
  db_->Exec(kPolicy);
  WriteMarkFiles("GREEN_DEV=eth0\n", "1=1:10\n");
  const struct {
    Lines command;
    const char* reply;
    int connections;  // connection attempts before the command gives up
  } commands[] = {
      {Command("loaduserrules", kUser1),
       "Load User Rules Fail!canot open mysql connection", 1},
      {Command("unloaduserrules", kUser1),
       "Unload User Rules Fail!canot open mysql connection", 1},
      {Command("loadstaticrules"),
       "Load Static Rules Fail!canot open mysql connection", 1},
      {Command("unloadstaticrules"),
       "Unload Static Rules Fail!canot open mysql connection", 1},
      {Command("loadmarkrules"),
       "Load Match Rules Fail!canot open mysql connection", 1},
      {Command("unloadmarkrules"),
       "Unload Match Rules Fail!canot open mysql connection", 1},
  };
  const int kTimeout = 1;  // CONNECT_TIMEOUT and READ_TIMEOUT, seconds
  const struct {
    const char* what;
    std::optional<DbProxy::Mode> mode;  // nullopt: nothing at the path
  } servers[] = {
      {"nothing at the socket path", std::nullopt},
      {"a stopped server", DbProxy::Mode::kStopped},
      {"a server that never greets", DbProxy::Mode::kMute},
      {"a server that never answers a command", DbProxy::Mode::kMuteLogin},
  };
  for (const auto& server : servers) {
    std::unique_ptr<DbProxy> proxy;
    if (server.mode) {
      proxy = std::make_unique<DbProxy>(db_->socket(), *server.mode);
      root_.Write("/var/tarvex/mysql/settings",
                  proxy->SettingsText(db_->name(), kTimeout, kTimeout));
    } else {
      root_.Write("/var/tarvex/mysql/settings",
                  "SOCKET=" + root_.Path("/no.sock") + "\nDBNAME=" +
                      db_->name() + "\nCONNECT_TIMEOUT=1\nREAD_TIMEOUT=1\n");
    }
    // The six commands at once, each in a host of its own.
    std::vector<std::future<HostRun>> runs;
    for (size_t i = 0; i < std::size(commands); ++i) {
      Options options;
      options.tag = "." + std::to_string(i);
      runs.push_back(
          std::async(std::launch::async, [this, &commands, i, options] {
            return Host(commands[i].command, options);
          }));
    }
    for (size_t i = 0; i < std::size(commands); ++i) {
      HostRun run = runs[i].get();
      const std::string label =
          std::string(server.what) + ": " + commands[i].command[0];
      EXPECT_EQ(run.r.exit_code, 1) << label << "\n" << run.r.err;
      EXPECT_EQ(txtest::ReplyOf(run.r), commands[i].reply) << label;
      EXPECT_TRUE(run.commits.empty()) << label;
      EXPECT_LE(run.seconds, commands[i].connections * kTimeout + Slack())
          << label;
      std::printf("figure: %-40s %-18s %.2f s\n", server.what,
                  commands[i].command[0].c_str(), run.seconds);
    }
    EXPECT_TRUE(txtest::RecordedCalls(calls_).empty()) << server.what;
  }

  // The default connect timeout, 5 seconds, holds without settings for it.
  DbProxy mute(db_->socket(), DbProxy::Mode::kMute);
  root_.Write("/var/tarvex/mysql/settings",
              "SOCKET=" + mute.socket() + "\nDBNAME=" + db_->name() + "\n");
  HostRun run = Host(Command("loadstaticrules"));
  EXPECT_EQ(txtest::ReplyOf(run.r),
            "Load Static Rules Fail!canot open mysql connection");
  EXPECT_GE(run.seconds, 4.5);
  EXPECT_LE(run.seconds, 5 + Slack());
  std::printf("figure: a server that never greets, default timeout: %.2f s\n",
              run.seconds);
}

// The server stops just before each statement of a login and of a logout
// in turn. Every run fails with a reason, ends with no crash, leaves
// nothing open, never rebuilds the schedule, commits only rules of the
// whole run, and makes one connection attempt only.
TEST_F(FaultTest, ServerStoppedAtEveryStatementOfALoginAndALogout) {
  db_->Exec(kPolicy);
  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  const char kL7Rows[] = "SELECT * FROM l7rule ORDER BY userip, l7name";
  for (const char* command : {"loaduserrules", "unloaduserrules"}) {
    const bool login = std::string(command) == "loaduserrules";
    db_->Exec("DELETE FROM l7rule");
    DbProxy whole(db_->socket());
    PointAt(whole);
    HostRun base = Host(Command(command, kUser1));
    ASSERT_EQ(base.r.exit_code, 0) << base.r.err;
    const Lines statements = whole.Statements();
    ASSERT_EQ(static_cast<size_t>(whole.Commands()), statements.size());
    ASSERT_GT(statements.size(), 10u);
    // One connection for the whole command, and each SELECT once.
    EXPECT_EQ(whole.Connections(), 1) << command;
    Lines selects;
    for (const std::string& sql : statements) {
      if (StartsWith(sql, "select") || StartsWith(sql, "SELECT")) {
        EXPECT_EQ(std::count(selects.begin(), selects.end(), sql), 0)
            << command << " repeats " << sql;
        selects.push_back(sql);
      }
    }
    const Lines base_rules = Flatten(base.commits);
    ASSERT_FALSE(base_rules.empty());
    if (login) {
      ASSERT_FALSE(db_->Query(kL7Rows).empty());
    }
    std::printf("figure: %s runs %zu statements over %d connections\n", command,
                statements.size(), whole.Connections());

    for (size_t n = 1; n <= statements.size(); ++n) {
      db_->Exec("DELETE FROM l7rule");
      DbProxy proxy(db_->socket());
      proxy.StopBeforeCommand(static_cast<int>(n));
      PointAt(proxy);
      HostRun run = Host(Command(command, kUser1));
      const std::string label = std::string(command) +
                                ", server stopped before statement " +
                                std::to_string(n) + ": " + statements[n - 1];
      ASSERT_TRUE(proxy.Stopped()) << label;
      EXPECT_EQ(run.r.exit_code, 1) << label << "\n" << run.r.err;
      const std::string reply = txtest::ReplyOf(run.r);
      const std::string failure =
          login ? "Load User Rules Fail!" : "Unload User Rules Fail!";
      EXPECT_TRUE(StartsWith(reply, failure) && reply.size() > failure.size())
          << label << ": " << reply;
      EXPECT_EQ(proxy.Connections(), 1) << label;
      const Call rebuild = {"l7rule", "crontab"};
      auto told = [&run](const char* what) {
        return std::count_if(
            run.calls.begin(), run.calls.end(), [what](const Call& c) {
              return !c.empty() && c[0] == "tarvexmsg" && c.back() == what;
            });
      };
      if (login) {
        // A login never went on to its end.
        EXPECT_TRUE(run.calls.empty() || run.calls.back() != rebuild) << label;
        // The proxy step's lookup fails after the proxy services were told
        // "load": they are told "unload" again, and nothing was committed.
        if (Contains(statements[n - 1], "port_segment.pid")) {
          EXPECT_EQ(told("load"), 4) << label;
          EXPECT_EQ(told("unload"), 4) << label;
          EXPECT_TRUE(run.commits.empty()) << label;
        }
      } else if (n > 2) {
        // Past the two account lookups that choose its path, a logout goes
        // on with its remaining steps: the proxy services are told (four
        // runs) and the schedule is rebuilt, whatever failed before.
        ASSERT_GE(run.calls.size(), 5u) << label;
        EXPECT_EQ(run.calls.back(), rebuild) << label;
        EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                                [](const Call& c) {
                                  return !c.empty() && c[0] == "tarvexmsg" &&
                                         c.back() == "unload";
                                }),
                  4)
            << label;
      } else {
        EXPECT_TRUE(run.calls.empty()) << label;
      }
      if (login) {
        // A failed login took back what it had applied.
        EXPECT_TRUE(NetAdded(run.commits).empty()) << label;
      } else {
        EXPECT_LE(run.commits.size(), base.commits.size()) << label;
        EXPECT_TRUE(IsSubsequence(Flatten(run.commits), base_rules)) << label;
      }
      if (login) {
        // Nor its l7rule rows: they are one transaction with the command.
        EXPECT_TRUE(db_->Query(kL7Rows).empty()) << label;
      }
    }
  }
}

// Without iptables-restore on PATH every line goes to iptables alone: each
// is applied or reported. A load with a refused line fails and leaves the
// chain as it was; without that line it loads, and its unload removes it.
TEST_F(FaultTest, WithoutIptablesRestoreEveryLineIsAppliedOrReported) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, dip, dport, "
      "action, ifLog) VALUES "
      "(1, 'on', 'tcp', '10.0.0.1', '', '', 'ACCEPT', ''),"
      "(2, 'on', 'udp', '10.0.0.2', '', '53', 'NOSUCHTARGET', ''),"
      "(3, 'on', 'tcp&udp', '10.0.0.3', '10.9.0.1', '', 'DROP', '')");
  const std::string bad =
      " fwdpolicy -t filter -p udp -s 10.0.0.2 --dport 53 -j NOSUCHTARGET";
  txtest::TempDir bin;
  const std::string iptables = txtest::FindProgram("iptables");
  ASSERT_FALSE(iptables.empty());
  ASSERT_EQ(symlink(iptables.c_str(), (bin.path() + "/iptables").c_str()), 0);
  Options options;
  options.ns = ns.get();
  options.env = {{"PATH", bin.path()}};

  HostRun run = Host(Command("loadstaticrules"), options);
  EXPECT_EQ(run.r.exit_code, 1) << run.r.err;
  EXPECT_TRUE(txtest::ReplyOf(run.r).starts_with("Load Static Rules Fail!"))
      << txtest::ReplyOf(run.r);
  EXPECT_TRUE(Contains(txtest::ReplyOf(run.r), "rules refused"));
  // A missing program is told apart before it is spawned, so also under
  // valgrind, whose spawn is a fork that cannot say so.
  EXPECT_TRUE(Contains(run.r.err, "cannot run iptables-restore")) << run.r.err;
  Lines refused = RefusedLines(run.r.err);
  ASSERT_FALSE(refused.empty()) << run.r.err;
  EXPECT_EQ(refused.front(), "iptables -A " + bad) << run.r.err;
  EXPECT_TRUE(ns->ChainRules("filter", "fwdpolicy").empty());

  db_->Exec("DELETE FROM ip_filter WHERE fid = 2");
  run = Host(Command("loadstaticrules"), options);
  EXPECT_EQ(txtest::ReplyOf(run.r), "Load Static Rules.") << run.r.err;
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"),
            (Lines{"-A fwdpolicy -s 10.0.0.1/32 -p tcp -j ACCEPT",
                   "-A fwdpolicy -s 10.0.0.3/32 -d 10.9.0.1/32 -p tcp -j DROP",
                   "-A fwdpolicy -s 10.0.0.3/32 -d 10.9.0.1/32 -p udp -j "
                   "DROP"}));
  run = Host(Command("unloadstaticrules"), options);
  EXPECT_EQ(run.r.exit_code, 0) << run.r.err;
  EXPECT_EQ(txtest::ReplyOf(run.r), "Unload Static Rules.");
  EXPECT_TRUE(RefusedLines(run.r.err).empty()) << run.r.err;
  EXPECT_TRUE(ns->ChainRules("filter", "fwdpolicy").empty());
}

// An iptables (and iptables-restore) that fails whatever it is given: each
// line of a commit is reported, every load fails with its refused lines,
// and the chains stay as they were.
TEST_F(FaultTest, IptablesThatFailsEveryLine) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kPolicy);
  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
      "(1, 'on', 'tcp', '10.0.0.1', 'ACCEPT'),"
      "(2, 'on', 'tcp&udp', '10.0.0.2', 'DROP')");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/proxy/settings", "PROXY_PORT=3128\n");
  txtest::TempDir bin;
  const std::string log = bin.path() + "/calls";
  for (const char* program : {"iptables", "iptables-restore"}) {
    txtest::InstallRecorder(bin.path() + "/" + program, program, log, "", 4,
                            std::string(program) + ": simulated failure");
  }
  Options options;
  options.ns = ns.get();
  options.env = {{"PATH", txtest::PathWith(bin.path())}};
  const Lines before = ns->AllRules();

  HostRun run = Host(Command("loadstaticrules"), options);
  EXPECT_EQ(run.r.exit_code, 1) << run.r.err;
  EXPECT_TRUE(txtest::ReplyOf(run.r).starts_with("Load Static Rules Fail!"))
      << txtest::ReplyOf(run.r);
  EXPECT_TRUE(Contains(txtest::ReplyOf(run.r), "of 3 rules refused"));
  Lines refused = RefusedLines(run.r.err);
  refused.resize(std::min<size_t>(refused.size(), 3));
  EXPECT_EQ(refused,
            (Lines{"iptables -A  fwdpolicy -t filter -p tcp -s 10.0.0.1 -j "
                   "ACCEPT",
                   "iptables -A  fwdpolicy -t filter -p tcp -s 10.0.0.2 -j "
                   "DROP",
                   "iptables -A  fwdpolicy -t filter -p udp -s 10.0.0.2 -j "
                   "DROP"}))
      << run.r.err;
  EXPECT_TRUE(Contains(run.r.err, "simulated failure")) << run.r.err;

  run = Host(Command("loaduserrules", kUser1), options);
  EXPECT_EQ(run.r.exit_code, 1) << run.r.err;
  EXPECT_TRUE(txtest::ReplyOf(run.r).starts_with("Load User Rules Fail!"))
      << txtest::ReplyOf(run.r);
  // The login is one commit: the user's rules and the proxy step's lines
  // are refused together, and nothing of it stays.
  EXPECT_TRUE(Contains(txtest::ReplyOf(run.r), "6 of 6 rules refused"))
      << txtest::ReplyOf(run.r);
  refused = RefusedLines(run.r.err);
  size_t user_lines = 0;
  size_t proxy_lines = 0;
  for (const std::string& line : refused) {
    user_lines += StartsWith(line, "iptables -A  useraccess ") ? 1 : 0;
    proxy_lines += Contains(line, "proxyinput") ? 1 : 0;
  }
  EXPECT_GE(user_lines, 2u) << run.r.err;
  EXPECT_GE(proxy_lines, 1u) << run.r.err;
  EXPECT_EQ(ns->AllRules(), before);
}

// A policy file that cannot be written: its directory missing, a file, or
// read-only, the disk full, or a link at the file's place. The login fails
// with the reason, installs nothing, tells no proxy service, and never
// reads an older file or the link's target; the target stays as it was.
TEST_F(FaultTest, PolicyFileThatCannotBeWritten) {
  db_->Exec(kPolicy);
  const std::string dir = root_.Path("/var/tarvex/userconf");
  const std::string file = dir + "/user1_192.168.1.10";
  const std::string target = root_.Path("/etc/target");
  // What an earlier login wrote: it allowed what the policy now drops.
  const std::string stale = "web worktime ACCEPT 1\r\n";
  struct Case {
    const char* what;
    std::string setup;  // shell: $1 the directory, $2 the file, $3 the target
    const char* reason;
    bool root_only;     // needs a mount namespace of its own
    std::string mount;  // shell run in that namespace before the command
  };
  const std::string keep_stale =
      "mkdir -p \"$1\" && printf '" + stale + "' > \"$2\"";
  std::vector<Case> cases = {
      {"missing", "rm -rf \"$1\"", "No such file or directory", false, ""},
      {"a regular file", "rm -rf \"$1\" && : > \"$1\"", "Not a directory",
       false, ""},
      {"a symbolic link", keep_stale + " && rm \"$2\" && ln -s \"$3\" \"$2\"",
       "Too many levels of symbolic links", false, ""},
      {"a hard link", keep_stale + " && rm \"$2\" && ln \"$3\" \"$2\"",
       "the file has other links", false, ""},
      {"mounted read-only", keep_stale, "Read-only file system", true,
       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\""},
      {"full", keep_stale, "No space left on device", true,
       "mount -t tmpfs -o size=4k tmpfs \"$1\" && "
       "head -c 4096 /dev/zero > \"$1/filler\" 2>/dev/null; :"},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) {
      std::printf("note: the %s case needs root; left out\n", c.what);
      continue;
    }
    root_.Write("/etc/target", stale, 0640);
    ASSERT_EQ(txtest::RunProcess({"sh", "-c", "rm -rf \"$1\"; " + c.setup, "sh",
                                  dir, file, target})
                  .exit_code,
              0)
        << c.what;
    Options options;
    if (!c.mount.empty()) {
      // A mount namespace of the run's own: nothing outside it changes.
      options.wrapper = {
          "unshare", "-m", "sh", "-c", c.mount + " && shift && exec \"$@\"",
          "sh",      dir};
    }
    HostRun run = Host(Command("loaduserrules", kUser1), options);
    EXPECT_EQ(run.r.exit_code, 1) << c.what << "\n" << run.r.err;
    EXPECT_EQ(txtest::ReplyOf(run.r),
              "Load User Rules Fail!cannot write " + file + ": " + c.reason)
        << c.what << "\n"
        << run.r.out;
    EXPECT_TRUE(Contains(run.r.out, "get_userpolicy() return error:1\n"))
        << c.what;
    EXPECT_FALSE(Contains(run.r.out, "=================time:")) << c.what;
    EXPECT_TRUE(run.commits.empty()) << c.what;
    EXPECT_TRUE(run.calls.empty()) << c.what;
    EXPECT_EQ(root_.Read("/etc/target"), stale) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
  }
}

// A settings file, or a file that a command reads, that is a directory.
TEST_F(FaultTest, SettingsFileThatIsADirectory) {
  db_->Exec(kPolicy);
  db_->Exec("INSERT INTO account (login, ifCtl) VALUES ('off1', 'off')");
  const Lines off1 = {"-u", "off1", "-p", "192.168.1.20", "-m", "-t"};
  const struct {
    const char* path;
    Lines command;
    int exit_code;
    const char* reply;
    std::vector<Lines> commits;
    const char* said;  // on standard output or error
  } cases[] = {
      {"/var/tarvex/mysql/settings",
       Command("loadstaticrules"),
       1,
       "Load Static Rules Fail!canot open mysql connection",
       {},
       "is not a regular file"},
      {"/var/tarvex/ethernet/settings",
       Command("loadmarkrules"),
       1,
       "Load Match Rules Fail!settings file not exist.",
       {},
       "Exception:settings file not exist."},
      {"/var/tarvex/traffic/match",
       Command("unloadmarkrules"),
       1,
       "Unload Match Rules Fail!match file not exist.",
       {},
       "Exception:match file not exist."},
      // A switch whose file cannot be read does not read as off: the
      // command fails before it applies anything.
      {"/var/tarvex/pf/settings",
       Command("loaduserrules", off1),
       1,
       "Load User Rules Fail!cannot read settings file <path>: Is a "
       "directory",
       {},
       "Exception:cannot read settings file "},
      {"/var/tarvex/halvorane/settings",
       Command("loaduserrules", kUser1),
       1,
       "Load User Rules Fail!cannot read settings file <path>: Is a "
       "directory",
       {},
       "Exception:cannot read settings file "},
      // The web proxy's settings: read while the policy rules are composed.
      {"/var/tarvex/proxy/settings",
       Command("loaduserrules", kUser1),
       1,
       "Load User Rules Fail!cannot read settings file <path>: Is a "
       "directory",
       {},
       "Exception:cannot read settings file "},
      // The policy file's own path.
      {"/var/tarvex/userconf/user1_192.168.1.10",
       Command("loaduserrules", kUser1),
       1,
       "Load User Rules Fail!cannot write <path>: Is a directory",
       {},
       "get_userpolicy() return error:1\n"},
  };
  root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  const std::string mysql_settings = db_->SettingsText();
  for (const auto& c : cases) {
    root_.Write("/var/tarvex/mysql/settings", mysql_settings);
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
    root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
    WriteMarkFiles("GREEN_DEV=eth0\n", "1=1:10\n");
    const std::string path = root_.Path(c.path);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path + "/sub");
    Options options;
    // Without its settings the client's default socket is tried: make that
    // one this test's, with nothing behind it.
    options.env = {{"MYSQL_UNIX_PORT", root_.Path("/default.sock")}};
    HostRun run = Host(c.command, options);
    EXPECT_EQ(run.r.exit_code, c.exit_code) << c.path << "\n" << run.r.err;
    std::string reply = c.reply;
    if (reply.find("<path>") != std::string::npos) {
      reply.replace(reply.find("<path>"), 6, path);
    }
    EXPECT_EQ(txtest::ReplyOf(run.r), reply) << c.path;
    if (!c.commits.empty()) {
      EXPECT_EQ(run.commits, c.commits) << c.path;
    } else if (c.exit_code != 0) {
      // A failed load leaves nothing: what it applied it took back.
      EXPECT_TRUE(NetAdded(run.commits).empty()) << c.path;
    }
    EXPECT_TRUE(Contains(run.r.out + run.r.err, c.said))
        << c.path << " should say " << c.said << "\n"
        << run.r.out << run.r.err;
    std::filesystem::remove_all(path);
  }
}

// Two commands on two threads of one host process at once: each commit
// holds exactly the lines of one command, and all of them land.
TEST_F(FaultTest, CommandsOnThreadsCommitOnlyTheirOwnLines) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kPolicy);
  const int kRows = 150;
  std::string rows =
      "INSERT INTO ip_filter (fid, active, protocol, sip, "
      "action) VALUES ";
  std::string match;
  for (int i = 1; i <= kRows; ++i) {
    std::string host = std::to_string(i / 250) + "." + std::to_string(i % 250);
    rows += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) +
            ", 'on', 'tcp', '10.3." + host + "', 'ACCEPT')";
    match += std::to_string(i) + "=1:" + std::to_string(i) + "\n";
  }
  db_->Exec(rows);
  WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", match);
  const Lines load = {"loaduserrules",   "-u",    "user1",        "-p",
                      "192.168.1.10",    "-m",    kMac,           "--and",
                      "loadstaticrules", "--and", "loadmarkrules"};

  // Recorded: every commit is of one command alone.
  for (int round = 0; round < 3; ++round) {
    Options options;
    options.threads = true;
    HostRun run = Host(load, options);
    ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
    ASSERT_EQ(run.commits.size(), 3u);
    std::vector<size_t> sizes;
    for (const Lines& commit : run.commits) {
      ASSERT_FALSE(commit.empty());
      const std::string chain =
          commit.front().find("useraccess") != std::string::npos  ? "useraccess"
          : commit.front().find("fwdpolicy") != std::string::npos ? "fwdpolicy"
                                                                  : "qos";
      for (const std::string& line : commit) {
        EXPECT_TRUE(Contains(line, " " + chain))
            << "a " << chain << " commit holds " << line;
      }
      sizes.push_back(commit.size());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{2, kRows, 2 * kRows}));
  }

  // Applied in the namespace: all of them land, and unloading on threads
  // removes all of them.
  const Lines before = ns->AllRules();
  Options options;
  options.threads = true;
  options.ns = ns.get();
  HostRun run = Host(load, options);
  ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess").size(), 2u);
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy").size(),
            static_cast<size_t>(kRows));
  EXPECT_EQ(ns->ChainRules("mangle", "qosup").size(),
            static_cast<size_t>(kRows));
  EXPECT_EQ(ns->ChainRules("mangle", "qosdn").size(),
            static_cast<size_t>(kRows));
  Lines unload = load;
  for (std::string& word : unload) {
    if (word.rfind("load", 0) == 0) word = "un" + word;
  }
  run = Host(unload, options);
  ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
  EXPECT_EQ(ns->AllRules(), before);
}

}  // namespace
