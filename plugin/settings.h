// The plug-in's reading of the gateway's settings files.
#ifndef TARVEX_PLUGIN_SETTINGS_H_
#define TARVEX_PLUGIN_SETTINGS_H_

#include "host/configvar.h"

// The settings file `path` (a fixed path, opened under TARVEX_ROOT) read
// through ConfigVAR with separator "=". A missing file gives every key
// empty, as ConfigVAR does. A file that is there but cannot be read (a
// directory, no permission, ...) throws Exception("cannot read settings
// file <resolved path>: <reason>"): a switch must not read as off because
// its file could not be read.
ConfigVAR ReadSettingsFile(const char* path);

#endif  // TARVEX_PLUGIN_SETTINGS_H_
