// The plug-in's global path strings. They exist from library load to library
// unload. Each is opened under TARVEX_ROOT (host/tarvex_root.h), never changed.
#ifndef TARVEX_PLUGIN_PATHS_H_
#define TARVEX_PLUGIN_PATHS_H_

#include <string>

extern std::string settings_file;    // "/var/tarvex/ethernet/settings"
extern std::string classnames_file;  // "/var/tarvex/traffic/classnames"
extern std::string match_file;       // "/var/tarvex/traffic/match"
extern std::string userconf_file;    // "/var/tarvex/userconf/" (with the '/')

#endif  // TARVEX_PLUGIN_PATHS_H_
