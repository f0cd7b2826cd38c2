// A plug-in that leaks on purpose, for the test of the leak checkers: its
// commands lose a block of memory ("leakmemory"), leave a file open
// ("leakfile"), or leave a child process unwaited for ("leakchild").
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/commands.h"

extern "C" TX_EXPORT int load(std::vector<CommandFunctionPair>& commands) {
  for (const char* what : {"memory", "file", "child"}) {
    commands.push_back({std::string("leak") + what, std::string("leak_") + what,
                        0, 0, 1, -1, "nobody", 2});
  }
  return 0;
}

// Where the lost block passes through: a volatile store that the compiler
// must keep, so that the allocation is not optimised away.
char* volatile passing_block = nullptr;

extern "C" TX_EXPORT int leak_memory(std::vector<std::string>& /*args*/,
                                     std::string& reply) {
  passing_block = new char[64];
  std::memset(passing_block, 'x', 64);
  reply = passing_block[0] == 'x' ? "leaked 64 bytes" : "";
  passing_block = nullptr;  // the block is lost here
  return 0;
}

extern "C" TX_EXPORT int leak_file(std::vector<std::string>& /*args*/,
                                   std::string& reply) {
  reply = open("/dev/null", O_RDONLY) >= 0 ? "left /dev/null open" : "";
  return 0;
}

extern "C" TX_EXPORT int leak_child(std::vector<std::string>& /*args*/,
                                    std::string& reply) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  reply = pid > 0 ? "left a child" : "";
  return 0;
}
