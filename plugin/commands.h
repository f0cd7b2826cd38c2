// The plug-in's surface towards the host command daemon: the registration
// record, `load`, and the six command functions, all with C linkage.
#ifndef TARVEX_PLUGIN_COMMANDS_H_
#define TARVEX_PLUGIN_COMMANDS_H_

#include <string>
#include <vector>

#include "host/command_record.h"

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
