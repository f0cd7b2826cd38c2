// Running a program with an argument vector (never through a shell),
// feeding its standard input and capturing both of its outputs.
#ifndef TARVEX_TARVEXD_PROCESS_H_
#define TARVEX_TARVEXD_PROCESS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarvexd {

struct ProgramResult {
  bool started = false;  // false: the program could not be started
  int start_error = 0;   // errno of the failed start, when !started
  int status = -1;       // exit status, or 128 + signal number
  bool timed_out = false;  // ended by RunProgram as hung (no CPU time
                           // used for its time limit)
  std::string out;       // standard output
  std::string err;       // standard error
};

// Where `program` would be started from: itself when it holds a '/', else
// the first regular, executable file of that name in a folder of PATH
// (empty entries skipped; "/bin:/usr/bin" without PATH). "" when there is
// none.
std::string FindExecutable(const std::string& program);

// Runs argv[0], looked up on PATH when it holds no '/', with argv, in this
// process's environment. The pieces of `input` are written to its standard
// input one after the other, then the input is closed; a program that stops
// reading early simply does not get the rest (no SIGPIPE reaches this
// process). Waits for the program's end, however long it works. The program
// runs in a process group of its own. When `timeout_seconds` is above 0, the
// program is hung once the CPU time (user + system) of it and its
// descendants has not grown for that many seconds: it is then ended with
// SIGKILL, with its group and its descendants, and reaped, and the result
// has timed_out set (what the program wrote so far is kept). A program that
// keeps using CPU time is never ended. Every descriptor and the child are
// released on every path. REQUIRES: argv is not empty; the views in `input`
// stay valid for the call.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string_view>& input,
                         int timeout_seconds = 0);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_PROCESS_H_
