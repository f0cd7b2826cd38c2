// Stub programs that record how they were called, byte for byte, the
// environments of the command runs that use them, and the reply line of a
// command host.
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

// Installs recording stubs, all appending to `log`, of the outside programs
// that the user commands run: tarvexmsg and l7rule at their places under
// `root`, and iptables in the real directory `bin`, which a record-mode run
// puts first on its PATH (RecordRunEnv) so that the proxy rules' iptables
// reaches no table.
void InstallCommandStubs(const GatewayRoot& root, const std::string& bin,
                         const std::string& log);

// `call` as one text, its values joined by `separator`.
std::string JoinCall(const Call& call, const std::string& separator);

// `dir`, then this process's PATH (the usual system directories when it has
// none).
std::string PathWith(const std::string& dir);

// The environment of a command that a test runs in the executor's record
// mode into `record`, with `bin` first on PATH and dry run off: the command
// applies nothing and its directly run programs are the stubs in `bin`.
Env RecordRunEnv(const std::string& record, const std::string& bin);

// The environment of a command that a test runs with real programs, inside
// a namespace of its own: neither record mode nor dry run.
Env AppliedRunEnv();

// The text of the "reply: TEXT" line on a host's standard error, or a text
// saying there was none.
std::string ReplyOf(const ProcessResult& r);

// Where `program` is found on this process's PATH ("" when nowhere).
std::string FindProgram(const std::string& program);

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_STUBS_H_
