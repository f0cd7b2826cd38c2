// Hostile values end to end. Every value that is data to the system (a
// name or identifier that reaches a statement, a log line, a file name or
// a program) gets, in turn, quotes, backslashes, '%' signs, control
// characters, a very long text, shell metacharacters, or all of them; each
// such world is compared with a world of plain marker values:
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
//
// Values that stand in a rule are StoredValueTest's, at the end: each
// means what it says, or its command fails naming the row.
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

// A value of the policy or the arguments that is data to the system (names
// and identifiers: statements, programs, files, logs): its marker in the
// plain world and the most characters that its place keeps. Values that
// stand in a rule (addresses, ports, protocols, targets, times, settings,
// match lines) either mean what they say or fail the load: the table of
// StoredValueTest below holds those.
struct Field {
  const char* marker;
  size_t limit;
  bool policy_field;  // a field of the policy file: no blank or control char
};
const Field kFields[] = {
    {"QQuser", 63, false},   // user name: argument, account, user_policy
    {"QQsvc", 127, true},    // service name
    {"QQtime", 63, true},    // time name with a time segment
    {"QQtmtwo", 63, true},   // a second time name
    {"QQipgrp", 15, false},  // address group identifier
    {"QQpgrp", 15, false},   // port group identifier
    {"QQlgrp", 15, false},   // layer-7 group identifier
    {"QQapp", 63, false},    // application name
    {"QQtid", 15, false},    // static filter time identifier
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
    if (f.policy_field) {
      std::erase_if(value, [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
      });
    }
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
              ", 'tcp', '8080'"
              ");"
              "INSERT INTO L7_segment VALUES (" +
              v("QQlgrp") + ", 'NULL', 'group', '0'), ('a1', " + v("QQlgrp") +
              ", " + v("QQapp") +
              ", '1');"
              "INSERT INTO time_segment VALUES ('1', " +
              v("QQtime") + ", '08:00-18:00', '1,2'), (" + v("QQtid") +
              ", 'static', '09:00-17:00', '1'), ('2', " + v("QQtmtwo") +
              ", '10:00-11:00', '3');"
              "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, "
              "dport, action, time, ifLog) VALUES (1, 'on', 'tcp', "
              "'192.168.1.0/24', '', '10.9.9.9', '25', 'DROP', " +
              v("QQtid") + ", 'on')");
    db_->Exec("ALTER USER '" + db_user_ + "'@'localhost' IDENTIFIED BY " +
              Quote(password));
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
    root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
    WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n");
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
    // The files the commands made from the values (the state folder's lock
    // files are the plug-in's own, named by hashes, and outlive a world).
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      const std::string file =
          fs::relative(entry.path(), root_.path()).string();
      if (!entry.is_directory() && file.rfind("var/lib/", 0) != 0) {
        outcome.files.push_back(file);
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
  for (const char* chain : {"useraccess", "fwdpolicy", "proxyinput"}) {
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
             "onetime[1]:" + w.at("QQtmtwo") + "\n",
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

namespace {

// Untidy and hostile values where they stand in a rule: each case gives
// exactly the rules the administrator meant, or fails its command with a
// message naming the row (file, line, key) and applies nothing; never a
// different rule.
class StoredValueTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    root_.Write("/var/tarvex/userconf/.keep", "");
    calls_ = root_.Path("/calls.log");
    record_ = root_.Path("/record");
    txtest::InstallCommandStubs(root_, root_.Path("/stubbin"), calls_);
    // alice: one service "web" of one address segment and one port, at
    // work; a static filter and the traffic classes beside it.
    db_->Exec(
        "INSERT INTO account VALUES ('alice', 'on', 'off', '1');"
        "INSERT INTO service VALUES (1, 'web'), (2, 'im');"
        "INSERT INTO service_policy VALUES (1, 'ip', 'seg'), "
        "(1, 'port', 'pt'), (2, 'ip', 'imseg');"
        "INSERT INTO ip_segment VALUES ('imseg', '0', '0', '10.30.0.1');"
        "INSERT INTO time_segment VALUES ('1', 'worktime', '08:00-18:00', "
        "'1')");
    WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n");
  }

  struct Run {
    int exit_code;
    std::string reply;
    Lines queued;  // what the command queued, "commit" included
    size_t calls;  // outside programs run
  };

  Run Host(const Lines& argv) {
    std::error_code ignored;
    fs::remove(record_, ignored);
    fs::remove(calls_, ignored);
    ProcessResult r = txtest::RunTxhost(
        argv, root_, txtest::RecordRunEnv(record_, root_.Path("/stubbin")));
    return {r.exit_code, txtest::ReplyOf(r), txtest::RecordedLines(record_),
            txtest::RecordedCalls(calls_).size()};
  }

  std::string calls_;
  std::string record_;
};

const char kLogin[] = "loaduserrules";
const Lines kAlice = {"-u", "alice", "-p", "192.168.1.10", "-m", "-t"};
const char kAliceSource[] = " useraccess -t filter -s 192.168.1.10";
const char kWork[] = " -m time --timestart 08:00 --timestop 18:00 --days Mon";
const char kDipMend[] =
    "write a list without blanks (10.1.1.1,10.1.1.2), or one negated address "
    "alone with exactly one leading blank (\" 10.1.1.1\": every destination "
    "but 10.1.1.1)";

TEST_F(StoredValueTest, EachValueMeansWhatItSaysOrTheLoadNamesIt) {
  const std::string kFilterRow =
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES (12, 'on', ";
  const std::string kPolicy =
      "INSERT INTO user_policy (id, user, service, time, action) VALUES (7, "
      "'alice', ";
  const struct Case {
    const char* what;
    std::string sql;       // added to the policy
    std::string settings;  // /var/tarvex/proxy/settings, when not empty
    std::string match;     // the traffic match file, when not empty
    Lines command;
    // Exactly these lines queued (without the last "commit"), or, when
    // `failure` is set, the reply "<command's failure text><failure>" and
    // nothing queued (an unload: these lines queued all the same).
    Lines rules;
    std::string failure;
  } cases[] = {
      {"a blank before a stored address is no negation",
       kPolicy + "'web', 'worktime', 'ACCEPT');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', "
                 "' 10.20.0.0/16');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', ' 80 ')",
       "",
       "",
       {kLogin},
       {std::string("iptables -A ") +
        " useraccess -t filter -p tcp -s 192.168.1.10 -d  10.20.0.0/16 "
        "--dport 80" +
        kWork + " -j ACCEPT"},
       ""},
      {"a segment stored as negated is the one negation",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '1', "
                 "'10.20.0.1-10.20.0.9');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', '80')",
       "",
       "",
       {kLogin},
       {std::string("iptables -A ") +
        " useraccess -t filter -p tcp -s 192.168.1.10 -m iprange ! "
        "--dst-range  10.20.0.1-10.20.0.9 --dport 80" +
        kWork + " -j DROP"},
       ""},
      {"blanks around the list's commas: both names, the DROP kept",
       kPolicy + "'im, web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', '10.20.0.1');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', '80')",
       "",
       "",
       {kLogin},
       {std::string("iptables -A ") + kAliceSource + " -d 10.30.0.1" + kWork +
            " -j DROP",
        std::string("iptables -A ") +
            " useraccess -t filter -p tcp -s 192.168.1.10 -d 10.20.0.1 "
            "--dport 80" +
            kWork + " -j DROP"},
       ""},
      {"a login by MAC alone: the MAC names the user, no \"-s -t\"",
       kPolicy + "'im', 'worktime', 'DROP')",
       "",
       "",
       {kLogin, "-u", "alice", "-p", "-m", "00:11:22:33:44:55"},
       {std::string("iptables -A ") + " useraccess -t filter -d 10.30.0.1" +
        kWork + " -m mac --mac-source 00:11:22:33:44:55 -j DROP"},
       ""},
      {"a blank inside a service list",
       kPolicy + "'im web', 'worktime', 'DROP')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column service: \"im web\" holds a blank inside a "
       "name; mend the row"},
      {"a line break inside a time list",
       kPolicy + "'web', 'work\ntime', 'DROP')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column time: \"work\\x0atime\" holds a line break; "
       "mend the row"},
      {"a blank inside an address segment",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', "
                 "'10.20.0.1 10.20.0.2')",
       "",
       "",
       {kLogin},
       {},
       "ip_segment ipid seg column ipsegment: \"10.20.0.1 10.20.0.2\" holds "
       "a blank inside an address; mend the row"},
      {"an octal-looking segment",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', "
                 "'010.1.1.1')",
       "",
       "",
       {kLogin},
       {},
       "ip_segment ipid seg column ipsegment: \"010.1.1.1\" is not an IPv4 "
       "address, network or range (dotted quads, octets 0-255 without "
       "leading zeros); mend the row"},
      {"an option inside a port",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', '10.20.0.1');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', "
                 "'80 -j ACCEPT')",
       "",
       "",
       {kLogin},
       {},
       "port_segment pid pt column port: \"80 -j ACCEPT\" holds a blank "
       "inside a port list; mend the row"},
      {"two words for a protocol",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', '10.20.0.1');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp udp', '80')",
       "",
       "",
       {kLogin},
       {},
       "port_segment pid pt column protocol: \"tcp udp\" holds a blank "
       "inside a name; mend the row"},
      {"an option inside a time window",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', "
                 "'18:00-23:00 --kerneltz', '1')",
       "",
       "",
       {kLogin},
       {},
       "time_segment tid 9 column time: \"18:00-23:00 --kerneltz\" is not a "
       "time window HH:MM-HH:MM (the rule would run at other hours than "
       "written); write e.g. 08:00-18:00, or NULL for the whole day"},
      // PROXY_PORT is read only where the web proxy's rules are built: this
      // login builds none.
      {"a PROXY_PORT of two words where no web proxy rule is built",
       kPolicy + "'im', 'worktime', 'DROP')",
       "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128 -j ACCEPT\n",
       "",
       {kLogin},
       {std::string("iptables -A ") + kAliceSource + " -d 10.30.0.1" + kWork +
        " -j DROP"},
       ""},
      // The logout takes away what it can (the policy rule, the IM proxy's
      // rule) and names the web proxy's rule that it cannot build.
      {"a bad PROXY_PORT does not keep a logout from taking the rules away",
       kPolicy + "'im', 'worktime', 'DROP')",
       "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128 -j ACCEPT\n",
       "",
       {"unloaduserrules", "-u", "alice", "-p", "192.168.1.10", "-m", "-t"},
       {std::string("iptables -D ") + kAliceSource + " -d 10.30.0.1" + kWork +
            " -j DROP",
        "commit",
        "iptables -D proxyinput -m iprange --src-range 192.168.1.10 -p tcp "
        "--dport 16667 -j DROP"},
       "1 of 2 rules refused: /var/tarvex/proxy/settings key PROXY_PORT: "
       "\"3128 -j ACCEPT\" is not a port number 1-65535 nor a tcp service "
       "name of /etc/services; set PROXY_PORT to the web proxy's port (e.g. "
       "3128 or http-alt)"},
      {"static: one blank before one address negates it",
       kFilterRow + "'tcp', '', '', ' 10.2.2.2', '25', 'DROP', '', 'off')",
       "",
       "",
       {"loadstaticrules"},
       {"iptables -A  fwdpolicy -t filter -p tcp -d ! 10.2.2.2 --dport 25 "
        "-j DROP"},
       ""},
      {"static: one blank before one range negates it",
       kFilterRow + "'tcp', '', '', ' 10.0.0.1-10.0.0.9', '', 'ACCEPT', '', "
                    "'off')",
       "",
       "",
       {"loadstaticrules"},
       {"iptables -A  fwdpolicy -t filter -p tcp -m iprange ! --dst-range  "
        "10.0.0.1-10.0.0.9 -j ACCEPT"},
       ""},
      {"static: a blank in a source is passed on",
       kFilterRow + "'tcp', ' 10.1.1.1', '', '10.2.2.2', '', 'DROP', '', "
                    "'off')",
       "",
       "",
       {"loadstaticrules"},
       {"iptables -A  fwdpolicy -t filter -p tcp -s  10.1.1.1 -d 10.2.2.2 "
        "-j DROP"},
       ""},
      {"static: a list with a blank is ambiguous",
       kFilterRow + "'tcp', '', '', '10.1.1.1, 10.1.1.2', ' 25', 'DROP', "
                    "'', 'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column dip: \"10.1.1.1, 10.1.1.2\" is a list with a "
       "blank: a negated element, or a typing blank? Only one address alone "
       "can be negated; " +
           std::string(kDipMend)},
      {"static: a trailing blank is no negation",
       kFilterRow + "'tcp', '', '', '10.2.2.2 ', '25', 'DROP', '', 'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column dip: \"10.2.2.2 \" holds a blank other than "
       "exactly one leading blank (the negation); " +
           std::string(kDipMend)},
      {"static: two leading blanks are no negation",
       kFilterRow + "'tcp', '', '', '  10.2.2.2', '25', 'DROP', '', 'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column dip: \"  10.2.2.2\" holds a blank other than "
       "exactly one leading blank (the negation); " +
           std::string(kDipMend)},
      {"static: a blank inside an address",
       kFilterRow + "'tcp', '', '', '10.1.1.1 10.1.1.2', '25', 'DROP', '', "
                    "'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column dip: \"10.1.1.1 10.1.1.2\" holds a blank "
       "other than exactly one leading blank (the negation); " +
           std::string(kDipMend)},
      {"static: a host name",
       kFilterRow + "'tcp', '', '', 'mail.example.com', '25', 'DROP', '', "
                    "'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column dip: \"mail.example.com\" has the element "
       "\"mail.example.com\" that is not an IPv4 address, network or range "
       "(dotted quads, octets 0-255 without leading zeros); a host name is "
       "refused: iptables resolves it once when a rule is added and again "
       "when it is deleted, and the two may differ; mend the row"},
      {"static: a time that finds no window",
       kFilterRow + "'tcp', '', '', '10.2.2.2', '25', 'DROP', 't9', 'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column time: \"t9\" names no time_segment row "
       "(tid): the rule would be missing or run at other times; correct the "
       "name, or add the time_segment row"},
      {"static: an option inside the action",
       kFilterRow + "'tcp', '', '', '10.1.1.1', '25', 'ACCEPT -s 0/0', '', "
                    "'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column action: \"ACCEPT -s 0/0\" holds a blank "
       "inside a name; mend the row"},
      {"static: a zero byte inside a port list",
       kFilterRow + "'tcp', '', '', '10.1.1.1', '25\\0junk', 'DROP', '', "
                    "'off')",
       "",
       "",
       {"loadstaticrules"},
       {},
       "ip_filter fid 12 column dport: \"25\\0junk\" holds a zero byte "
       "inside a port list; mend the row"},
      {"marks: a zero byte inside a class",
       "",
       "",
       std::string("1=1:10\0junk\n", 12),
       {"loadmarkrules"},
       {},
       "/var/tarvex/traffic/match line 1 CLASS: \"1:10\\0junk\" holds a zero "
       "byte inside a class; mend the file"},
      {"marks: an over-long line",
       "",
       "",
       "2=1:2" + std::string(1100, '0') + "\n",
       {"loadmarkrules"},
       {},
       "/var/tarvex/traffic/match line 1 CLASS: \"1:2" + std::string(77, '0') +
           "...\" is not a class (MAJOR:MINOR, hexadecimal, e.g. 1:10); mend "
           "the file"},
      {"marks: blanks around the values stay in the rule",
       "",
       "",
       " 1 = 1:10 \r\n",
       {"loadmarkrules"},
       {"iptables -A  qosup -t mangle -o eth1 -m mark --mark  1  -j "
        "CLASSIFY --set-class  1:10 ",
        "iptables -A  qosdn -t mangle -o eth0 -m mark --mark  1  -j "
        "CLASSIFY --set-class  1:10 "},
       ""},
      {"marks: two mappings in one line",
       "",
       "",
       "1=1:10#1:11\n",
       {"loadmarkrules"},
       {},
       "/var/tarvex/traffic/match line 1 CLASS: \"1:10#1:11\" holds '#' "
       "inside a class; mend the file"},
      // The user's stored values: each read as written, or refused.
      {"a monitor flag in capitals",
       "UPDATE account SET ifCtl = 'ON'",
       "",
       "",
       {kLogin},
       {},
       "account login alice column ifCtl: \"ON\" is neither \"on\" nor "
       "\"off\" (the flag is read exactly: \"ON\" or \"on \" would take "
       "the user out of policy control); write on, off, or leave it empty"},
      {"a MAC lock flag with a blank",
       "UPDATE account SET ipbindmac = 'on '",
       "",
       "",
       {kLogin},
       {},
       "account login alice column ipbindmac: \"on \" is neither \"on\" nor "
       "\"off\" (the flag is read exactly: \"ON\" or \"on \" would take "
       "the user out of policy control); write on, off, or leave it empty"},
      {"a segment type with a blank",
       kPolicy + "'web', 'worktime', 'ACCEPT');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '1 ', "
                 "'10.0.0.0/8');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', '80')",
       "",
       "",
       {kLogin},
       {},
       "ip_segment ipid seg column type: \"1 \" is not a segment type (0 "
       "plain, 1 negated: every destination but the segment); write 0, 1, or "
       "leave it empty"},
      {"an action in lower case",
       kPolicy + "'im', 'worktime', 'drop')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column action: \"drop\" is neither ACCEPT nor DROP "
       "(any other action would be read as ACCEPT); write ACCEPT or DROP"},
      {"an empty action",
       kPolicy + "'im', 'worktime', '')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column action: \"\" is neither ACCEPT nor DROP (any "
       "other action would be read as ACCEPT); write ACCEPT or DROP"},
      {"a time name that finds no window",
       kPolicy + "'im', 'lnuch', 'DROP')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column time: \"lnuch\" names no time_segment row "
       "(tname): the rule would be missing or run at other times; correct "
       "the name, or add the time_segment row"},
      {"a service name that finds no service",
       kPolicy + "'wbe', 'worktime', 'DROP')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column service: \"wbe\" names no service row "
       "(sname): the rule would be missing or run at other times; correct "
       "the name, or add the service row"},
      {"an empty time list",
       kPolicy + "'im', '', 'DROP')",
       "",
       "",
       {kLogin},
       {},
       "user_policy id 7 column time: \"\" names no time: the row would give "
       "no rule, and a missing DROP is wider access; write one or more time "
       "names joined by ',', or delete the row"},
      {"a time without its dash",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', '0800', '1')",
       "",
       "",
       {kLogin},
       {},
       "time_segment tid 9 column time: \"0800\" is not a time window "
       "HH:MM-HH:MM (the rule would run at other hours than written); write "
       "e.g. 08:00-18:00, or NULL for the whole day"},
      {"weekdays without commas",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', NULL, '12345')",
       "",
       "",
       {kLogin},
       {},
       "time_segment tid 9 column weekday: \"12345\" is not a list of "
       "weekdays (the rule would run on other days than written); write "
       "digits 0 (Sunday) to 6 joined by single commas, e.g. 1,2,3,4,5, or "
       "NULL for every day"},
      {"weekdays with blanks",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', NULL, "
                 "'1, 2, 3')",
       "",
       "",
       {kLogin},
       {},
       "time_segment tid 9 column weekday: \"1, 2, 3\" is not a list of "
       "weekdays (the rule would run on other days than written); write "
       "digits 0 (Sunday) to 6 joined by single commas, e.g. 1,2,3,4,5, or "
       "NULL for every day"},
      {"an option among the weekdays",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', NULL, "
                 "'1 -j ACCEPT')",
       "",
       "",
       {kLogin},
       {},
       "time_segment tid 9 column weekday: \"1 -j ACCEPT\" is not a list of "
       "weekdays (the rule would run on other days than written); write "
       "digits 0 (Sunday) to 6 joined by single commas, e.g. 1,2,3,4,5, or "
       "NULL for every day"},
      {"an empty weekday",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', '08:00-09:00', "
                 "'')",
       "",
       "",
       {kLogin},
       {},
       "time_segment tid 9 column weekday: \"\" is empty: no day at all "
       "(iptables refuses --days without one); write digits 0 (Sunday) to 6 "
       "joined by single commas, e.g. 1,2,3,4,5, or NULL for every day"},
      {"NULL time and weekday keep their meaning: all hours, every day",
       kPolicy + "'im', 'late', 'DROP');"
                 "INSERT INTO time_segment VALUES ('9', 'late', NULL, NULL)",
       "",
       "",
       {kLogin},
       {std::string("iptables -A ") + kAliceSource + " -d 10.30.0.1 -j DROP"},
       ""},
      {"a port entry without a port",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', '0', '0', '10.20.0.1');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', NULL)",
       "",
       "",
       {kLogin},
       {},
       "port_segment pid pt column port: \"NULL\" is NULL: the entry gives "
       "no rule without a port, and a missing DROP is wider access; write "
       "the entry's port, or delete the row"},
      {"an address group without members",
       kPolicy + "'web', 'worktime', 'DROP');"
                 "INSERT INTO ip_segment VALUES ('seg', NULL, '0', '');"
                 "INSERT INTO port_segment VALUES ('pt', 'g', 'tcp', '80')",
       "",
       "",
       {kLogin},
       {},
       "ip_segment ipid seg column ipid: \"seg\" is a group without members "
       "(no ip_segment row has it as ipgid): its rules would cover every "
       "destination; add the group's members, or remove the group from its "
       "services"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* table : {"user_policy", "port_segment", "ip_filter"}) {
      db_->Exec(std::string("DELETE FROM ") + table);
    }
    db_->Exec(
        "DELETE FROM ip_segment WHERE ipid <> 'imseg';"
        "DELETE FROM time_segment WHERE tid <> '1';"
        "UPDATE account SET ifCtl = 'on', ipbindmac = 'off'");
    if (!c.sql.empty()) db_->Exec(c.sql);
    root_.Write("/var/tarvex/proxy/settings",
                c.settings.empty() ? "PROXY_PORT=3128\n" : c.settings);
    if (!c.match.empty()) {
      WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", c.match);
    }
    Lines argv = c.command;
    if (argv == Lines{kLogin}) {
      argv.insert(argv.end(), kAlice.begin(), kAlice.end());
    }
    Run run = Host(argv);
    if (argv[0] == "unloaduserrules") {
      // An unload removes what it can and says what it could not.
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.reply, "Unload User Rules Fail!" + c.failure);
      EXPECT_EQ(run.queued, txtest::WithCommit(c.rules));
      continue;
    }
    if (c.failure.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.reply;
      EXPECT_EQ(run.queued, txtest::WithCommit(c.rules));
      continue;
    }
    const std::string fail = argv[0] == kLogin ? "Load User Rules Fail!"
                             : argv[0] == "loadstaticrules"
                                 ? "Load Static Rules Fail!"
                                 : "Load Match Rules Fail!";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.reply, fail + c.failure);
    EXPECT_EQ(run.queued, Lines{});
    EXPECT_EQ(run.calls, 0u);
  }
}

// In a namespace: an address that the logout could not take back, or none
// at all, is refused at login, and nothing lands in the chains.
TEST_F(StoredValueTest, RefusedAddressesInstallNothing) {
  std::string why;
  std::unique_ptr<NetNamespace> ns = NetNamespace::Create(&why);
  if (!ns) {
    if (txtest::Required("TX_REQUIRE_NETNS")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  db_->Exec("UPDATE account SET ifCtl = 'off'");  // one accept rule
  const Lines before = ns->ChainRules("filter", "useraccess");
  auto login = [&](const char* command, const Lines& args) {
    Lines argv = {command};
    argv.insert(argv.end(), args.begin(), args.end());
    return txtest::RunTxhost(argv, root_, txtest::AppliedRunEnv(), ns.get());
  };
  for (const Lines& args : {
           Lines{"-u", "alice", "-p",
                 "0010.0000.0000.0001-0010.0000.0000.0002"},
           Lines{"-u", "alice", "-p", "", "-m", ""},
           Lines{"-u", "alice", "x", "y", "z"},
       }) {
    ProcessResult r = login(kLogin, args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(txtest::ReplyOf(r),
              "usage: loaduserrules -u user_name -p user_ip -m user_mac");
    EXPECT_EQ(ns->ChainRules("filter", "useraccess"), before);
  }
  // A range written plainly lands, and its logout takes it back.
  const Lines plain = {"-u", "alice", "-p", "10.0.0.1-10.0.0.20"};
  ProcessResult r = login(kLogin, plain);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess").size(), before.size() + 1);
  r = login("unloaduserrules", plain);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), before);
}

}  // namespace
