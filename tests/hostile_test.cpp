// Hostile values end to end. Every value that reaches a statement, a log
// line, a file name or a program gets, in turn, quotes, backslashes, '%'
// signs, control characters, a very long text, shell metacharacters, or all
// of them; each such world is compared with a world of plain marker values:
//
// - every statement has the same shape, its literals holding exactly the
//   hostile values (the statements pass through a logging database proxy);
// - every program runs with the same arguments, the markers replaced by the
//   hostile values, one value one argument (recording stubs);
// - the executor gets the same lines, and in a namespace applies or
//   reports each of them and nothing else;
// - the same files are written, under the policy directory only, and no
//   shell ever runs the values;
// - log lines print the values as they stand (never read as a format), and
//   the database password is never printed.
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/db_proxy.h"
#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

namespace fs = std::filesystem;
using txtest::Call;
using txtest::DbProxy;
using txtest::Env;
using txtest::NetNamespace;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

// A value of the policy, the settings or the arguments: its marker in the
// plain world and the most characters that its place keeps.
struct Field {
  const char* marker;
  size_t limit;
  bool line_value;  // a MARK=CLASS or KEY=VALUE line piece: no '=' in it
};
const Field kFields[] = {
    {"QQuser", 63, false},     // user name: argument, account, user_policy
    {"QQsvc", 127, false},     // service name
    {"QQtime", 63, false},     // time name with a time segment
    {"QQtmtwo", 63, false},    // time name without one (its lookups are logged)
    {"QQipgrp", 15, false},    // address group identifier
    {"QQpgrp", 15, false},     // port group identifier
    {"QQportval", 63, false},  // port value
    {"QQlgrp", 15, false},     // layer-7 group identifier
    {"QQapp", 63, false},      // application name
    {"QQend", 121, false},     // end of a time window
    {"QQtid", 15, false},      // static filter time identifier
    {"QQact", 31, false},      // static filter action
    {"QQsip", 200, false},     // static filter source addresses
    {"QQdport", 254, false},   // static filter destination ports
    {"QQproxyport", 200, false},  // PROXY_PORT of the web proxy
    {"QQgreen", 200, true},       // GREEN_DEV
    {"QQred", 200, true},         // RED_DEV
    {"QQmark", 200, true},        // MARK of a match line
    {"QQclass", 200, true},       // CLASS of a match line
};

// Characters that the formats of the system give a meaning (list and
// alternative separators, blanks, ranges, the line end, '/' in a file
// name) are left out: their effects are the system's own, tested elsewhere.
const char kShell[] =
    "$(touch${IFS}pwned)`touch${IFS}pwned2`;touch${IFS}pwned3|touch${IFS}"
    "pwned4&&>pwned5";
const struct Payload {
  const char* what;
  std::string value;
} kPayloads[] = {
    {"quotes", "')OR('1'='1\"x\"`'"},
    {"backslashes", "a\\'b\\\\c\\\"d\\"},
    {"percent signs", "%s%n%x%%%p%99999s%"},
    {"control characters", "\x01\x02\x1b[31m\x07\x7f\x1a\t\v\f\x1f"},
    {"a very long value", std::string(300, 'L') + "Z"},
    {"shell metacharacters", kShell},
    {"all of them", "')OR('1'='1\"\\\\%s%n\x01\x1b[31m\t" +
                        std::string(kShell) + std::string(200, 'L')},
};

// The failure text of the command whose success reply is `success`.
std::string FailureText(const std::string& success) {
  if (success == "Load Mark Rules.") return "Load Match Rules Fail!";
  if (success == "Unload Mark Rules.") return "Unload Match Rules Fail!";
  return success.substr(0, success.size() - 1) + " Fail!";
}

// `text` escaped as a string literal (without its quotes) for the server.
std::string Escape(const std::string& text) {
  std::vector<char> out(text.size() * 2 + 1);
  unsigned long n = mysql_escape_string(out.data(), text.data(), text.size());
  return std::string(out.data(), n);
}
std::string Quote(const std::string& text) { return "'" + Escape(text) + "'"; }

// The values of one world, by marker.
using World = std::map<std::string, std::string>;

World PlainWorld() {
  World world;
  for (const Field& f : kFields) world[f.marker] = f.marker;
  return world;
}

// Each value is the payload after a letter of its own, so that no two
// places of the policy meet by chance where their markers do not.
World HostileWorld(const std::string& payload) {
  World world;
  char tag = 'a';
  for (const Field& f : kFields) {
    std::string value = tag++ + payload;
    if (f.line_value) std::erase(value, '=');
    world[f.marker] = value.substr(0, f.limit);
  }
  return world;
}

// `text` of the plain world with every marker replaced by its value in
// `world`.
std::string Substitute(std::string text, const World& world) {
  // Longer markers first, so that none is replaced inside another.
  std::vector<const Field*> fields;
  for (const Field& f : kFields) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) {
    return std::string(a->marker).size() > std::string(b->marker).size();
  });
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const Field* f : fields) {
      const std::string marker = f->marker;
      if (text.compare(i, marker.size(), marker) == 0) {
        out += world.at(marker);
        i += marker.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

Lines Substitute(const Lines& lines, const World& world) {
  Lines out;
  for (const std::string& line : lines) out.push_back(Substitute(line, world));
  return out;
}

// What one world did.
struct Outcome {
  std::vector<int> exit_codes;
  Lines replies;
  std::string out;            // every command's standard output
  std::string err;            // and standard error
  std::vector<Lines> queued;  // per command, the lines it queued
  std::vector<Call> calls;    // the outside programs, in order
  Lines statements;           // every statement, in order
  Lines files;                // files under the gateway root, relative
  std::string policy_file;    // the per-user policy file's contents
};

class HostileValueTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    db_user_ = "txh_" + db_->name().substr(3);
    db_->Exec("CREATE USER '" + db_user_ +
              "'@'localhost' IDENTIFIED BY 'x';"
              "GRANT ALL ON `" +
              db_->name() + "`.* TO '" + db_user_ + "'@'localhost'");
    calls_ = logs_.path() + "/calls";
    record_ = logs_.path() + "/record";
    txtest::InstallCommandStubs(root_, logs_.path() + "/bin", calls_);
    cwd_ = fs::current_path();
  }

  void TearDown() override {
    if (db_) db_->Exec("DROP USER IF EXISTS '" + db_user_ + "'@'localhost'");
  }

  // Fills the database and the settings with the values of `world`.
  void Build(const World& w, const std::string& password) {
    auto v = [&w](const char* marker) { return Quote(w.at(marker)); };
    for (const char* table :
         {"account", "user_policy", "service", "service_policy", "ip_segment",
          "port_segment", "L7_segment", "time_segment", "ip_filter",
          "l7rule"}) {
      db_->Exec(std::string("DELETE FROM ") + table);
    }
    db_->Exec("INSERT INTO account VALUES (" + v("QQuser") +
              ", 'on', 'off', '1');"
              "INSERT INTO user_policy (user, service, time, action) VALUES (" +
              v("QQuser") + ", " + v("QQsvc") + ", " +
              Quote(w.at("QQtime") + "," + w.at("QQtmtwo")) +
              ", 'DROP');"
              "INSERT INTO service VALUES (1, " +
              v("QQsvc") +
              ");"
              "INSERT INTO service_policy VALUES (1, 'ip', " +
              v("QQipgrp") + "), (1, 'port', " + v("QQpgrp") + "), (1, 'L7', " +
              v("QQlgrp") +
              ");"
              "INSERT INTO ip_segment VALUES (" +
              v("QQipgrp") + ", NULL, '0', ''), ('m1', " + v("QQipgrp") +
              ", '0', '10.1.0.0/16');"
              "INSERT INTO port_segment VALUES (" +
              v("QQpgrp") + ", NULL, NULL, NULL), ('p1', " + v("QQpgrp") +
              ", 'tcp', " + v("QQportval") +
              ");"
              "INSERT INTO L7_segment VALUES (" +
              v("QQlgrp") + ", 'NULL', 'group', '0'), ('a1', " + v("QQlgrp") +
              ", " + v("QQapp") +
              ", '1');"
              "INSERT INTO time_segment VALUES ('1', " +
              v("QQtime") + ", " + Quote("08:00-" + w.at("QQend")) +
              ", '1,2'), (" + v("QQtid") +
              ", 'static', '09:00-17:00', '1');"
              "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, "
              "dport, action, time, ifLog) VALUES (1, 'on', 'tcp', " +
              v("QQsip") + ", '', '10.9.9.9', " + v("QQdport") + ", " +
              v("QQact") + ", " + v("QQtid") + ", 'on')");
    db_->Exec("ALTER USER '" + db_user_ + "'@'localhost' IDENTIFIED BY " +
              Quote(password));
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=\"" +
                    w.at("QQproxyport") + "\"\n");
    root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
    WriteMarkFiles(
        "GREEN_DEV=" + w.at("QQgreen") + "\nRED_DEV=" + w.at("QQred") + "\n",
        w.at("QQmark") + "=" + w.at("QQclass") + "\n");
    std::error_code ignored;
    fs::remove_all(root_.Path("/var/tarvex/userconf"), ignored);
    fs::create_directories(root_.Path("/var/tarvex/userconf"));
  }

  // The settings that reach the database through `proxy` as the test's
  // own account, the password in quotes (which the reader removes).
  void PointAt(const DbProxy& proxy, const std::string& password) {
    root_.Write("/var/tarvex/mysql/settings",
                "SOCKET=" + proxy.socket() + "\nDBNAME=" + db_->name() +
                    "\nUSERNAME=" + db_user_ + "\nPASSWORD=\"" + password +
                    "\"\n");
  }

  ProcessResult Host(const Lines& command, const NetNamespace* ns) {
    Lines argv = {TX_COMMAND_HOST, "--plugin", TX_PLUGIN};
    argv.insert(argv.end(), command.begin(), command.end());
    Env env = ns != nullptr
                  ? txtest::AppliedRunEnv()
                  : txtest::RecordRunEnv(record_, logs_.path() + "/bin");
    env["TARVEX_ROOT"] = root_.path();
    if (ns != nullptr) return ns->Exec(argv, env);
    return txtest::RunProcess(argv, env);
  }

  // The commands of a world in record mode: login, logout, static and mark.
  Outcome Play(const World& w, const std::string& password) {
    Build(w, password);
    DbProxy proxy(db_->socket());
    PointAt(proxy, password);
    std::error_code ignored;
    fs::remove(calls_, ignored);
    Outcome outcome;
    for (const Lines& command : UserAndRuleCommands(w, "load")) {
      fs::remove(record_, ignored);
      ProcessResult r = Host(command, nullptr);
      outcome.exit_codes.push_back(r.exit_code);
      outcome.replies.push_back(txtest::ReplyOf(r));
      outcome.out += r.out;
      outcome.err += r.err;
      outcome.queued.push_back(txtest::RecordedLines(record_));
      if (command[0] == "loaduserrules") {
        // Logout right after login, over the same policy.
        Lines logout = command;
        logout[0] = "unloaduserrules";
        fs::remove(record_, ignored);
        r = Host(logout, nullptr);
        outcome.exit_codes.push_back(r.exit_code);
        outcome.replies.push_back(txtest::ReplyOf(r));
        outcome.out += r.out;
        outcome.err += r.err;
        outcome.queued.push_back(txtest::RecordedLines(record_));
      }
    }
    outcome.calls = txtest::RecordedCalls(calls_);
    outcome.statements = proxy.Statements();
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      if (!entry.is_directory()) {
        outcome.files.push_back(
            fs::relative(entry.path(), root_.path()).string());
      }
    }
    std::sort(outcome.files.begin(), outcome.files.end());
    outcome.policy_file =
        root_.Read("/var/tarvex/userconf/" + w.at("QQuser") + "_192.168.1.10");
    return outcome;
  }

  // login, static and mark commands ("load" or "unload").
  static std::vector<Lines> UserAndRuleCommands(const World& w,
                                                const std::string& how) {
    return {{how + "userrules", "-u", w.at("QQuser"), "-p", "192.168.1.10",
             "-m", "00:11:22:33:44:55"},
            {how + "staticrules"},
            {how + "markrules"}};
  }

  std::string db_user_;
  txtest::TempDir logs_;
  std::string calls_;
  std::string record_;
  std::string cwd_;
};

// The chains the commands write, and how many rules each holds.
std::map<std::string, size_t> ChainSizes(const NetNamespace& ns) {
  std::map<std::string, size_t> sizes;
  for (const char* chain : {"useraccess", "fwdpolicy"}) {
    sizes[chain] = ns.ChainRules("filter", chain).size();
  }
  for (const char* chain : {"authmangle", "qosup", "qosdn"}) {
    sizes[chain] = ns.ChainRules("mangle", chain).size();
  }
  return sizes;
}

size_t Total(const std::map<std::string, size_t>& sizes) {
  size_t total = 0;
  for (const auto& [chain, size] : sizes) total += size;
  return total;
}

TEST_F(HostileValueTest, HostileValuesStayData) {
  std::string why;
  std::unique_ptr<NetNamespace> ns = NetNamespace::Create(&why);
  if (!ns) {
    if (txtest::Required("TX_REQUIRE_NETNS")) FAIL() << why;
    std::printf("note: no namespace (%s): rules are not applied\n",
                why.c_str());
  }
  const World plain = PlainWorld();
  const Outcome base = Play(plain, "pwplain");
  ASSERT_EQ(base.exit_codes, (std::vector<int>{0, 0, 0, 0})) << base.err;
  ASSERT_GT(base.statements.size(), 20u);
  for (const Field& f : kFields) {
    // Each marker reaches what this test compares.
    const std::string m = f.marker;
    bool seen = std::any_of(
        base.statements.begin(), base.statements.end(),
        [&m](const std::string& s) { return s.find(m) != std::string::npos; });
    for (const Lines& q : base.queued) {
      for (const std::string& line : q) seen |= line.find(m) != line.npos;
    }
    for (const Call& call : base.calls) {
      for (const std::string& arg : call) seen |= arg.find(m) != arg.npos;
    }
    EXPECT_TRUE(seen) << m << " reaches no statement, line or program";
  }

  for (const Payload& payload : kPayloads) {
    SCOPED_TRACE(payload.what);
    const World w = HostileWorld(payload.value);
    const std::string password = "pwSECRET" + payload.value.substr(0, 60);
    const Outcome got = Play(w, password);

    // A value that breaks a rule line's words makes its load fail closed:
    // that command replies its failure text and the rules it refused, and
    // what it would have run and queued after them is not compared.
    ASSERT_EQ(got.replies.size(), base.replies.size());
    bool failed_closed = false;
    for (size_t i = 0; i < got.replies.size(); ++i) {
      if (got.replies[i] == base.replies[i]) {
        EXPECT_EQ(got.exit_codes[i], base.exit_codes[i]) << got.err;
        continue;
      }
      failed_closed = true;
      const std::string fail = FailureText(base.replies[i]);
      EXPECT_EQ(got.replies[i].compare(0, fail.size(), fail), 0)
          << got.replies[i];
      EXPECT_TRUE(txtest::Contains(got.replies[i], "refused") ||
                  txtest::Contains(got.replies[i], "not one word"))
          << got.replies[i];
      EXPECT_EQ(got.exit_codes[i], 1);
    }

    // Statements: the same shapes, the literals exactly the values (a load
    // that failed closed runs fewer: each of its shapes is one of the base).
    if (failed_closed) {
      std::set<std::string> shapes;
      Lines literals;
      for (const std::string& st : base.statements) {
        shapes.insert(txtest::StatementShape(st, &literals));
      }
      for (const std::string& st : got.statements) {
        EXPECT_EQ(shapes.count(txtest::StatementShape(st, &literals)), 1u)
            << st;
      }
    } else {
      ASSERT_EQ(got.statements.size(), base.statements.size())
          << ::testing::PrintToString(got.statements) << "\n"
          << ::testing::PrintToString(base.statements);
    }
    for (size_t i = 0; !failed_closed && i < got.statements.size(); ++i) {
      Lines base_literals, got_literals;
      std::string base_shape =
          txtest::StatementShape(base.statements[i], &base_literals);
      std::string got_shape =
          txtest::StatementShape(got.statements[i], &got_literals);
      EXPECT_EQ(got_shape, base_shape) << got.statements[i];
      EXPECT_EQ(got_literals, Substitute(base_literals, w))
          << got.statements[i];
    }

    // Programs: the same calls, each value one argument.
    if (!failed_closed) {
      ASSERT_EQ(got.calls.size(), base.calls.size());
    }
    for (size_t i = 0; !failed_closed && i < got.calls.size(); ++i) {
      EXPECT_EQ(got.calls[i], Substitute(base.calls[i], w));
    }

    // The executor: the same lines.
    ASSERT_EQ(got.queued.size(), base.queued.size());
    for (size_t i = 0; !failed_closed && i < got.queued.size(); ++i) {
      EXPECT_EQ(got.queued[i], Substitute(base.queued[i], w));
    }

    // Files: the same ones, the policy file under its directory.
    EXPECT_EQ(got.files, Substitute(base.files, w));
    EXPECT_EQ(got.policy_file, Substitute(base.policy_file, w));
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4", "pwned5"}) {
      EXPECT_FALSE(fs::exists(cwd_ + "/" + name)) << name;
      EXPECT_FALSE(fs::exists(root_.path() + "/" + name)) << name;
    }

    // Log lines: the values as they stand.
    const std::string user = w.at("QQuser");
    for (const std::string& line : {
             "user_name_1  " + user + "\n",
             "user_name_2=" + user + "\n",
             "username:" + user + "\n",
             "=================service:" + w.at("QQsvc") + "\n",
             "=================time:" + w.at("QQtime") + "," + w.at("QQtmtwo") +
                 "\n",
             "oneservice[0]:" + w.at("QQsvc") + "\n",
             // Through DoLog, with the value in its statement.
             "rows == 0 for query:select * from time_segment where tname = " +
                 Quote(w.at("QQtmtwo")) + "\n",
         }) {
      EXPECT_NE(got.out.find(line), std::string::npos) << line;
    }
    for (const Lines& q : got.queued) {
      for (const std::string& line : q) {
        // (An undo's lines are not traced.)
        if (line != "commit" && !failed_closed) {
          EXPECT_NE(got.out.find(line), std::string::npos) << line;
        }
      }
    }
    EXPECT_EQ((got.out + got.err).find(password), std::string::npos);

    // The refused arguments: an IP or a MAC outside its characters runs
    // nothing at all, not even a statement.
    {
      DbProxy proxy(db_->socket());
      PointAt(proxy, password);
      for (const char* flag : {"-p", "-m"}) {
        Lines login = {
            "loaduserrules",    "-u", user, "-p", "192.168.1.10", "-m",
            "00:11:22:33:44:55"};
        *(std::find(login.begin(), login.end(), flag) + 1) = payload.value;
        std::error_code ignored;
        fs::remove(calls_, ignored);
        ProcessResult r = Host(login, nullptr);
        EXPECT_EQ(r.exit_code, 1) << flag;
        EXPECT_EQ(txtest::ReplyOf(r),
                  "usage: loaduserrules -u user_name -p user_ip -m user_mac")
            << flag;
        EXPECT_TRUE(txtest::RecordedCalls(calls_).empty()) << flag;
      }
      EXPECT_EQ(proxy.Commands(), 0);
    }

    // Applied in a namespace: every line that was queued either lands as one
    // rule or is reported, and unloading takes away what landed.
    if (ns) {
      const std::map<std::string, size_t> before = ChainSizes(*ns);
      DbProxy proxy(db_->socket());
      PointAt(proxy, password);
      size_t queued = 0, refused = 0;
      for (const Lines& command : UserAndRuleCommands(w, "load")) {
        ProcessResult r = Host(command, ns.get());
        // A line that netfilter refuses fails its load, nothing applied.
        if (r.exit_code != 0) {
          EXPECT_TRUE(txtest::Contains(txtest::ReplyOf(r), "refused"))
              << command[0] << "\n"
              << r.err;
          failed_closed = true;
        }
        refused += txtest::Refusals(r.err).size();
      }
      for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {  // the loads
        for (const std::string& line : got.queued[i]) {
          queued += line != "commit" ? 1 : 0;
        }
      }
      const size_t applied = Total(ChainSizes(*ns)) - Total(before);
      if (!failed_closed) {
        EXPECT_EQ(applied + refused, queued);
      }
      std::printf(
          "figure: %-22s %zu statements, %zu lines queued: %zu "
          "applied, %zu reported\n",
          payload.what, got.statements.size(), queued, applied, refused);
      for (const Lines& command : UserAndRuleCommands(w, "unload")) {
        ProcessResult r = Host(command, ns.get());
        if (!failed_closed) {
          EXPECT_EQ(r.exit_code, 0) << command[0] << "\n" << r.err;
        }
      }
      EXPECT_EQ(ChainSizes(*ns), before);
    }
  }
}

}  // namespace
