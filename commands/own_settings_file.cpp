/*
 * Reads the plug-in's settings and turns a thrown Exception into an error Status, so callers check
 * a result instead of catching.
 */
#include "commands/own_settings_file.h"

#include "plugin/exception.h"
#include "plugin/settings.h"

StatusOr<txstate::OwnSettings> ReadOwnSettings() {
  try {
    ConfigVAR file = ReadSettingsFile(txstate::kOwnSettingsFile);
    return txstate::ParseOwnSettings(
        [&](const std::string& key) { return file[key.c_str()]; });
  } catch (const Exception& e) {  // a file there that cannot be read
    return Status::Error(e.message);
  }
}
