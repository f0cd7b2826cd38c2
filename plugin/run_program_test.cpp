/*
 * Tests RunProgram against scripts installed in a temporary gateway root, with standard output or
 * standard error captured. The fixture points TARVEX_ROOT at that root and clears the dry-run
 * switch, so that programs really start unless a test turns the switch on.
 */
#include "plugin/run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/harness.h"

namespace {

using txtest::GatewayRoot;
using txtest::ScopedEnv;

class RunProgramTest : public ::testing::Test {
 protected:
  // Must be declared before tarvex_root_, whose initialiser uses its path.
  GatewayRoot root_;
  ScopedEnv tarvex_root_{"TARVEX_ROOT", root_.path()};
  ScopedEnv dry_run_{"TARVEX_DRY_RUN", std::nullopt};
};

TEST_F(RunProgramTest, AbsolutePathsResolveUnderTheRootArgumentsStayWhole) {
  const std::string log = root_.Path("/args");
  // The script logs each argument in brackets, so splitting or a lost empty argument would show.
  // Its exit status 3 must have no effect on the caller.
  root_.InstallScript("/usr/bin/tool",
                      "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
                          log + "'\necho from-tool\nexit 3\n");
  txtest::StdoutCapture capture;
  // Without a line end this text may still sit in the stdio buffer; RunProgram's flush is what
  // puts it ahead of the child's output.
  std::printf("before ");
  // A shell would split "a b", run $(id) and stumble over the quotes.
  RunProgram({"/usr/bin/tool", "a b", "$(id)", "'\"", ""});
  std::printf("after\n");
  std::fflush(stdout);
  // Traces written before the run come before the program's own output.
  EXPECT_EQ(capture.Finish(), "before from-tool\nafter\n");
  EXPECT_EQ(txtest::ReadFile(log), "[a b][$(id)]['\"][]");
}

TEST_F(RunProgramTest, DryRunWritesTheArgumentVectorInstead) {
  // Overrides the fixture's cleared switch for this test.
  ScopedEnv dry_run("TARVEX_DRY_RUN", "1");
  const std::string log = root_.Path("/ran");
  root_.InstallScript("/usr/bin/tool", "touch '" + log + "'\n");
  txtest::StdoutCapture capture;
  RunProgram({"/usr/bin/tool", "squidset", "a b", "load"});
  std::fflush(stdout);
  // The path is printed as given, without the root in front, and "a b" is joined without quotes.
  EXPECT_EQ(capture.Finish(), "dry-run: /usr/bin/tool squidset a b load\n");
  EXPECT_EQ(txtest::ReadFile(log), "");
}

TEST_F(RunProgramTest, AProgramThatCannotStartIsReportedOnceWithItsPath) {
  ::testing::internal::CaptureStderr();
  // Six failed starts must give just two lines, one per program: the absolute path with its
  // resolved form, the bare name with the advice about PATH.
  for (int i = 0; i < 3; ++i) {
    RunProgram({"/usr/bin/missing-tool", "x"});
    RunProgram({"tx-no-such-program-on-path"});
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(txtest::Lines(err),
            (std::vector<std::string>{
                "cannot run " + root_.Path("/usr/bin/missing-tool") +
                    ": No such file or directory; it is part of the gateway: "
                    "install the gateway's tools so that it stands there "
                    "(said once; txhost check lists what is missing)",
                "cannot run tx-no-such-program-on-path: No such file or "
                "directory (not found on PATH: install it, or add its folder "
                "to PATH)"}));
}

}  // namespace
