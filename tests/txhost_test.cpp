// txhost, the host stand-in: listing the plug-in's commands, running one,
// and refusing what it cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using txtest::ProcessResult;
using txtest::RunProcess;

std::string BesideTxhost(const std::string& name) {
  std::string path = TX_TXHOST;
  return path.substr(0, path.rfind('/') + 1) + name;
}

TEST(TxhostTest, ListPrintsAHeaderAndTheSixRecordsInOrder) {
  // No --plugin: the plug-in beside txhost is loaded.
  ProcessResult r = RunProcess({TX_TXHOST, "--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(txtest::Lines(r.out),
            (std::vector<std::string>{
                "command\tfunction\tvalue1\tvalue2\tvalue3\tvalue4\tuser\tvalue5",
                "loaduserrules\tload_userrules\t0\t0\t1\t-1\tnobody\t2",
                "loadstaticrules\tload_staticrules\t0\t0\t1\t-1\tnobody\t2",
                "loadmarkrules\tload_markrules\t0\t0\t1\t-1\tnobody\t2",
                "unloaduserrules\tunload_userrules\t0\t0\t1\t-1\tnobody\t2",
                "unloadstaticrules\tunload_staticrules\t0\t0\t1\t-1\tnobody\t2",
                "unloadmarkrules\tunload_markrules\t0\t0\t1\t-1\tnobody\t2"}));
}

TEST(TxhostTest, WhatCannotBeRunExitsTwoWithAClearMessage) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> said;  // parts of the message on stderr
  } cases[] = {
      {{"--plugin", TX_PLUGIN, "nosuchcommand"},
       {"unknown command \"nosuchcommand\"", "txhost --list"}},
      {{"--plugin", "/nonexistent/libx.so", "--list"},
       {"cannot load plug-in /nonexistent/libx.so", "--plugin PATH"}},
      // A library that is not the plug-in: no "load" to call.
      {{"--plugin", BesideTxhost("libtarvexd.so"), "loaduserrules"},
       {"exports no \"load\" function"}},
      {{"--plugin"}, {"--plugin needs a path", "usage:"}},
      {{"--plugin", TX_PLUGIN}, {"no command given", "usage:"}},
      {{"--frobnicate", "--list"}, {"unknown option --frobnicate"}},
      {{"--list", "loaduserrules"}, {"--list takes no command"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TX_TXHOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    std::string call = testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 2) << call << "\n" << r.err;
    EXPECT_EQ(r.out, "") << call;
    for (const std::string& part : c.said) {
      EXPECT_NE(r.err.find(part), std::string::npos)
          << call << " should say " << part << ", said:\n"
          << r.err;
    }
  }
}

// A command runs with its arguments; its traces go to standard output (or
// nowhere with --quiet), the reply to standard error, its result is the exit
// status, and --dry-run makes the executor apply nothing.
TEST(TxhostTest, RunsACommandAndHandsBackReplyAndResult) {
  TX_DB_OR_SKIP(db);
  txtest::GatewayRoot root;
  db->WriteSettings(root);
  std::vector<std::string> txhost = {TX_TXHOST, "--plugin", TX_PLUGIN};
  txtest::Env env = {{"TARVEX_ROOT", root.path()},
                     {"TARVEX_DRY_RUN", std::nullopt},
                     {"TARVEX_IPBATCH_RECORD", std::nullopt}};

  // An empty static filter: nothing but the commit, applied nowhere.
  std::vector<std::string> argv = txhost;
  argv.insert(argv.end(), {"--dry-run", "loadstaticrules"});
  ProcessResult ok = RunProcess(argv, env);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("dry-run: commit\n"), std::string::npos) << ok.out;
  EXPECT_EQ(txtest::Lines(ok.err).back(), "reply: Load Static Rules.");

  // No ethernet settings file: the command fails with its reply.
  argv = txhost;
  argv.insert(argv.end(), {"--dry-run", "loadmarkrules"});
  ProcessResult failed = RunProcess(argv, env);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.out.find("Exception:settings file not exist."),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(txtest::Lines(failed.err).back(),
            "reply: Load Match Rules Fail!settings file not exist.");

  argv = txhost;
  argv.insert(argv.end(), {"--quiet", "--dry-run", "loadmarkrules"});
  ProcessResult quiet = RunProcess(argv, env);
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(txtest::Lines(quiet.err).back(),
            "reply: Load Match Rules Fail!settings file not exist.");

  // --quiet with --dry-run: the dry-run lines, and not one trace.
  db->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
      "(1, 'on', 'tcp', '1.1.1.1', 'DROP')");
  argv = txhost;
  argv.insert(argv.end(), {"--dry-run", "loadstaticrules"});
  ProcessResult traced = RunProcess(argv, env);
  argv = txhost;
  argv.insert(argv.end(), {"--dry-run", "--quiet", "loadstaticrules"});
  ProcessResult dry_quiet = RunProcess(argv, env);
  EXPECT_EQ(dry_quiet.exit_code, 0) << dry_quiet.err;
  std::vector<std::string> dry_lines;
  for (const std::string& line : txtest::Lines(traced.out)) {
    if (line.rfind("dry-run: ", 0) == 0) dry_lines.push_back(line);
  }
  ASSERT_GE(dry_lines.size(), 2u) << traced.out;
  EXPECT_GT(txtest::Lines(traced.out).size(), dry_lines.size()) << traced.out;
  EXPECT_EQ(txtest::Lines(dry_quiet.out), dry_lines);
  EXPECT_EQ(txtest::Lines(dry_quiet.err).back(), "reply: Load Static Rules.");
}

}  // namespace
