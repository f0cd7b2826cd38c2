/*
 * Registers the plug-in's commands by appending one record per table row to the host's list. A
 * repeated call appends the same rows again, since nothing checks for duplicates.
 */
#include "plugin/commands.h"

int load(std::vector<CommandFunctionPair>& commands) {
  static const char* const kRows[][2] = {
      {"loaduserrules", "load_userrules"},
      {"loadstaticrules", "load_staticrules"},
      {"loadmarkrules", "load_markrules"},
      {"unloaduserrules", "unload_userrules"},
      {"unloadstaticrules", "unload_staticrules"},
      {"unloadmarkrules", "unload_markrules"},
  };
  for (const auto& row : kRows) {
    CommandFunctionPair pair{row[0], row[1], 0, 0, 1, -1, "nobody", 2};
    commands.push_back(pair);
  }
  return 0;
}
