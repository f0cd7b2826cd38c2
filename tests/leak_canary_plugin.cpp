// A plug-in that leaks on purpose: its one command, "leak", loses a block of
// memory. The leak-check test runs it to show that the leak checker in use
// (LeakSanitizer in a sanitizer build, valgrind with TX_VALGRIND=1) sees a
// leak inside a plug-in that the host has loaded and unloaded again.
#include <cstring>
#include <string>
#include <vector>

#include "plugin/commands.h"

extern "C" TX_EXPORT int load(std::vector<CommandFunctionPair>& commands) {
  commands.push_back({"leak", "leak_block", 0, 0, 1, -1, "nobody", 2});
  return 0;
}

extern "C" TX_EXPORT int leak_block(std::vector<std::string>& /*args*/,
                                    std::string& reply) {
  char* block = new char[64];
  std::memset(block, 'x', 64);
  reply = block[0] == 'x' ? "leaked 64 bytes" : "";
  return 0;  // `block` is lost here
}
