// The line parsing of the settings reader, apart from opening the file.
#ifndef TARVEX_TARVEXD_SETTINGS_PARSE_H_
#define TARVEX_TARVEXD_SETTINGS_PARSE_H_

#include <istream>
#include <map>
#include <string>

#include "host/configvar.h"

namespace tarvexd {

// Reads KEY<separator>VALUE lines from `in` into *values, as ConfigVAR does:
// blank lines and lines whose first non-blank character is '#' are skipped,
// as are lines without the separator or with an empty key; a line is split
// at the first separator; blanks around key and value are trimmed; one pair
// of matching quotes around the value is removed; a later line of a key
// replaces the value of an earlier one (and of one already in *values). An
// empty separator reads nothing.
void ParseSettings(
    std::istream& in, const std::string& separator,
    std::map<std::string, std::string, ConfigVAR::ltstr>* values);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_SETTINGS_PARSE_H_
