// Reading of the KEY=VALUE lines of the ethernet settings file and of the
// traffic match file, as the mark loader sees them.
#ifndef TARVEX_VALUES_MARK_LINES_H_
#define TARVEX_VALUES_MARK_LINES_H_

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The key and value of one line: the first two maximal runs of characters
// other than '=', '\r' and '\n'; further runs are ignored. nullopt when the
// line has fewer than two. Blanks are kept as part of key and value.
std::optional<std::pair<std::string, std::string>> ParseMarkLine(
    std::string_view line);

// True when `key` equals the first key.size() characters of `name`
// (case-sensitive): "GREEN" and "GREEN_DEV" match "GREEN_DEV", "GREEN_DEVX"
// does not.
bool KeyMatches(std::string_view key, std::string_view name);

// Reads the next line of `file` into *line, whole (zero bytes included),
// with its line end. False at the end of the file.
bool ReadMarkLine(FILE* file, std::string* line);

#endif  // TARVEX_VALUES_MARK_LINES_H_
