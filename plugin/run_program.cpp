#include "plugin/run_program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/dry_run.h"
#include "host/tarvex_root.h"

extern char** environ;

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
  std::vector<std::string> words(argv);
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  std::fflush(stdout);
  pid_t pid = 0;
  int error = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr,
                                 pointers.data(), environ)
                  : posix_spawn(&pid, program.c_str(), nullptr, nullptr,
                                pointers.data(), environ);
  if (error != 0) {
    std::fprintf(stderr, "cannot run %s: %s (install it or fix PATH)\n",
                 program.c_str(), std::strerror(error));
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
