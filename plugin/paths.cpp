/*
 * Defines the shared path strings, absolute and without the root folder in front.
 */
#include "plugin/paths.h"

std::string settings_file = "/var/tarvex/ethernet/settings";
std::string classnames_file = "/var/tarvex/traffic/classnames";
std::string match_file = "/var/tarvex/traffic/match";
std::string userconf_file = "/var/tarvex/userconf/";
