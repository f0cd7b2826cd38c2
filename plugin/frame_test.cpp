// The frame every command shares: registration, logging and the
// reply/result convention.
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/commands.h"
#include "plugin/log.h"
#include "commands/run_command.h"
#include "tests/support/harness.h"

namespace {

TEST(LoadTest, AppendsTheSixCommandsAfterExistingRecords) {
  std::vector<CommandFunctionPair> commands;
  // The sevens and "root" differ from every value the plug-in registers, so an overwritten host
  // record would show.
  commands.push_back({"hostcommand", "host_function", 7, 7, 7, 7, "root", 7});
  ASSERT_EQ(load(commands), 0);

  const char* const expected[][2] = {
      {"hostcommand", "host_function"},
      {"loaduserrules", "load_userrules"},
      {"loadstaticrules", "load_staticrules"},
      {"loadmarkrules", "load_markrules"},
      {"unloaduserrules", "unload_userrules"},
      {"unloadstaticrules", "unload_staticrules"},
      {"unloadmarkrules", "unload_markrules"},
  };
  ASSERT_EQ(commands.size(), std::size(expected));
  // Order matters as well as content: the host's record stays first, then come the three loads and
  // the three unloads.
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].command, expected[i][0]) << i;
    EXPECT_EQ(commands[i].function, expected[i][1]) << i;
  }
  EXPECT_EQ(commands[0].user, "root");  // the host's record is left alone
  EXPECT_EQ(commands[0].value5, 7);
  // Starts at 1 to skip the host's record; the plug-in's own records share the same numbers and
  // user.
  for (size_t i = 1; i < commands.size(); ++i) {
    const CommandFunctionPair& c = commands[i];
    EXPECT_EQ(c.value1, 0) << c.command;
    EXPECT_EQ(c.value2, 0) << c.command;
    EXPECT_EQ(c.value3, 1) << c.command;
    EXPECT_EQ(c.value4, -1) << c.command;
    EXPECT_EQ(c.user, "nobody") << c.command;
    EXPECT_EQ(c.value5, 2) << c.command;
  }

  // A second load appends another six.
  ASSERT_EQ(load(commands), 0);
  // The first load left 7 records, so the second fills positions 7 to 12.
  ASSERT_EQ(commands.size(), std::size(expected) + 6);
  EXPECT_EQ(commands[7].command, "loaduserrules");
  EXPECT_EQ(commands[12].command, "unloadmarkrules");
}

// The lengths sit on both sides of the 2048-byte buffer: 2047 characters fit beside the
// terminating null, while 2048 lose their last one.
TEST(DoLogTest, PrintsTheFormattedTextUnchangedAndCutsIt) {
  const std::string long_text(3000, 'x');
  const struct {
    std::string argument;
    std::string printed;
  } cases[] = {
      {"100% sure %s %d %n\n", "100% sure %s %d %n\n"},
      {"", ""},
      {std::string(2047, 'a'), std::string(2047, 'a')},
      {std::string(2048, 'b'), std::string(2047, 'b')},
      {long_text, std::string(2047, 'x')},
  };
  for (const auto& c : cases) {
    txtest::StdoutCapture capture;
    int written = DoLog("%s", c.argument.c_str());
    std::string out = capture.Finish();
    EXPECT_EQ(out, c.printed) << c.argument.size() << " characters";
    // The result counts what was written, not what the full text would have needed: 2047 for the
    // 3000-character case.
    EXPECT_EQ(written, static_cast<int>(c.printed.size()));
  }

  // A '%' in the argument must also survive when the format has text of its own around it.
  txtest::StdoutCapture capture;
  DoLog("canot execute query:%s\n", "SELECT '%' FROM t");
  EXPECT_EQ(capture.Finish(), "canot execute query:SELECT '%' FROM t\n");
}

// The reply is the failure text followed directly by the message, with no separator, and it
// replaces what the caller had there. The log line carries the message alone.
TEST(RunCommandTest, AnExceptionBecomesTheFailureReplyAndResultOne) {
  std::string reply = "untouched";
  txtest::StdoutCapture capture;
  int result = RunCommand(reply, "Load User Rules Fail!", [&]() -> int {
    throw Exception("canot open mysql connection");
  });
  std::string out = capture.Finish();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(reply, "Load User Rules Fail!canot open mysql connection");
  EXPECT_EQ(out, "Exception:canot open mysql connection\n");

  // The text given to print before the handler's log line comes first.
  txtest::StdoutCapture second;
  // The optional last argument goes to standard output only; the reply does not contain it.
  result = RunCommand(
      reply, "Load Match Rules Fail!",
      []() -> int { throw Exception("match file not exist."); },
      "unload fail\n");
  EXPECT_EQ(second.Finish(), "unload fail\nException:match file not exist.\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(reply, "Load Match Rules Fail!match file not exist.");
}

// Only the plug-in's Exception is turned into a reply. A std::runtime_error reaches the caller,
// and the reply keeps its earlier text.
TEST(RunCommandTest, SuccessKeepsTheBodysReplyAndOtherExceptionsPass) {
  std::string reply;
  int result = RunCommand(reply, "Load Static Rules Fail!", [&] {
    reply = "Load Static Rules.";
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(reply, "Load Static Rules.");

  reply = "before";
  EXPECT_THROW(RunCommand(reply, "Load Static Rules Fail!",
                          []() -> int { throw std::runtime_error("other"); }),
               std::runtime_error);
  EXPECT_EQ(reply, "before");
}

}  // namespace
