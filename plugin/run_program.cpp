/*
 * Starts an outside program directly from an argument vector and waits for it, or just prints the
 * command line in a dry run. RunProgram resolves the program's path, spawns it and reaps it; a
 * failed start goes to ReportNotStarted, which stays silent after the first report for that
 * program. Nothing is returned, so callers cannot tell a failed start from a finished run.
 */
#include "plugin/run_program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "host/dry_run.h"
#include "host/tarvex_root.h"

extern char** environ;

namespace {

// Whether `program` has not been reported as missing by this process yet;
// marks it reported. A login runs the same helper several times: the
// operator needs to read of a missing one once, not at every run.
bool FirstReport(const std::string& program) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mutex);
  // insert tells whether the name was new; the lock makes that test and the marking one step
  // between threads.
  return reported.insert(program).second;
}

void ReportNotStarted(const std::string& program, int error) {
  if (!FirstReport(program)) return;
  // The same split as in RunProgram: a bare name was searched on PATH, so the advice differs.
  if (program.find('/') == std::string::npos) {
    std::fprintf(stderr,
                 "cannot run %s: %s (not found on PATH: install it, or add "
                 "its folder to PATH)\n",
                 program.c_str(), std::strerror(error));
  } else {
    std::fprintf(stderr,
                 "cannot run %s: %s; it is part of the gateway: install the "
                 "gateway's tools so that it stands there (said once; txhost "
                 "check lists what is missing)\n",
                 program.c_str(), std::strerror(error));
  }
}

}  // namespace

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

void RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  if (TarvexDryRun()) {
    std::fflush(stdout);  // the traces before it stay before it
    TarvexDryRunWrite("dry-run: " + JoinArgs(argv) + "\n");
    return;
  }
  const std::string program = TarvexPath(argv.front());
  // The spawn calls take non-const char pointers, hence this copy; it must stay unchanged while
  // pointers refers into it.
  std::vector<std::string> words(argv);
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  std::fflush(stdout);
  pid_t pid = 0;
  // Just the file to execute is resolved: the child still sees the path as the caller gave it in
  // its argv[0].
  int error = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr,
                                 pointers.data(), environ)
                  : posix_spawn(&pid, program.c_str(), nullptr, nullptr,
                                pointers.data(), environ);
  if (error != 0) {
    ReportNotStarted(program, error);
    return;
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry RunProgram would return while the child
  // still runs and leave it unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
