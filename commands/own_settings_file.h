// The plug-in's own settings file as a command reads it.
#ifndef TARVEX_COMMANDS_OWN_SETTINGS_FILE_H_
#define TARVEX_COMMANDS_OWN_SETTINGS_FILE_H_

#include "plugin/status.h"
#include "state/own_settings.h"

// Reads txstate::kOwnSettingsFile (under TARVEX_ROOT) through the host's
// settings reader and checks it. A missing file gives every default; a file
// that cannot be read, or a value the grammar refuses, gives the reason.
StatusOr<txstate::OwnSettings> ReadOwnSettings();

#endif  // TARVEX_COMMANDS_OWN_SETTINGS_FILE_H_
