// The plug-in's surface towards the host command daemon: the registration
// record, `load`, and the six command functions, all with C linkage.
#ifndef TARVEX_PLUGIN_COMMANDS_H_
#define TARVEX_PLUGIN_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

// One registered command: the name callers use and the exported symbol that
// carries it out. The integers and `user` are the host's; the plug-in fills
// them with fixed values.
struct CommandFunctionPair {
  std::string command;
  std::string function;
  int32_t value1;
  int32_t value2;
  int32_t value3;
  int32_t value4;
  std::string user;
  int32_t value5;
};

// Every command function has this shape: `args` without the command name
// (never changed), `reply` the text for the caller; 0 success, 1 failure.
using CommandFunction = int (*)(std::vector<std::string>& args,
                                std::string& reply);

#define TX_EXPORT __attribute__((visibility("default")))

extern "C" {
// Appends the six command records, in their fixed order, after whatever
// `commands` already holds. Always returns 0.
TX_EXPORT int load(std::vector<CommandFunctionPair>& commands);

TX_EXPORT int load_userrules(std::vector<std::string>& args, std::string& reply);
TX_EXPORT int unload_userrules(std::vector<std::string>& args, std::string& reply);
TX_EXPORT int load_staticrules(std::vector<std::string>& args, std::string& reply);
TX_EXPORT int unload_staticrules(std::vector<std::string>& args, std::string& reply);
TX_EXPORT int load_markrules(std::vector<std::string>& args, std::string& reply);
TX_EXPORT int unload_markrules(std::vector<std::string>& args, std::string& reply);
}

#endif  // TARVEX_PLUGIN_COMMANDS_H_
