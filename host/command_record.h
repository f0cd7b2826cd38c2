// The record by which a plug-in registers its commands with the host
// command daemon, and the shape of a command function: what the daemon and
// every plug-in it loads share.
#ifndef TARVEX_HOST_COMMAND_RECORD_H_
#define TARVEX_HOST_COMMAND_RECORD_H_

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

#endif  // TARVEX_HOST_COMMAND_RECORD_H_
