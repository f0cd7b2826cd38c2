/*
 * Gives the steps for reading settings: a whole line from a file, its split into key and value,
 * and the prefix match of a key.
 */
#include "values/mark_lines.h"

std::optional<std::pair<std::string, std::string>> ParseMarkLine(
    std::string_view line) {
  constexpr std::string_view kDelimiters = "=\r\n";
  std::string_view pieces[2];
  size_t found = 0;
  size_t pos = 0;
  while (found < 2) {
    size_t start = line.find_first_not_of(kDelimiters, pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(kDelimiters, start);
    if (end == std::string_view::npos) end = line.size();
    pieces[found++] = line.substr(start, end - start);
    // Continues at the delimiter, which the next search skips: "A=B=C" gives A and B, while "A="
    // has one piece and so gives nullopt.
    pos = end;
  }
  if (found < 2) return std::nullopt;
  return std::make_pair(std::string(pieces[0]), std::string(pieces[1]));
}

bool KeyMatches(std::string_view key, std::string_view name) {
  return key.size() <= name.size() && name.substr(0, key.size()) == key;
}

bool ReadMarkLine(FILE* file, std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(file)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  // A last line without a line end still counts.
  return !line->empty();
}
