// Stub programs that record how they were called, byte for byte, and the
// reply line of a command host.
#ifndef TARVEX_TESTS_SUPPORT_STUBS_H_
#define TARVEX_TESTS_SUPPORT_STUBS_H_

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace txtest {

// One recorded call: the stub's name, then its arguments.
using Call = std::vector<std::string>;

// Installs at `path` (a real path, not under a gateway root) an executable
// that appends `name` and its arguments to `log`, each value kept exactly
// (blanks, quotes, line breaks and all), and then, when `then` is not
// empty, replaces itself with the program `then` with the same arguments
// and standard input, or else writes `stderr_text` to its standard error
// and exits with `status`.
void InstallRecorder(const std::string& path, const std::string& name,
                     const std::string& log, const std::string& then = "",
                     int status = 0, const std::string& stderr_text = "");

// The calls recorded in `log`, in order; none when it does not exist.
std::vector<Call> RecordedCalls(const std::string& log);

// The text of the "reply: TEXT" line on a host's standard error, or a text
// saying there was none.
std::string ReplyOf(const ProcessResult& r);

// Where `program` is found on this process's PATH ("" when nowhere).
std::string FindProgram(const std::string& program);

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_STUBS_H_
