/*
 * Writes rows as one line of text and reads them back. Rows are joined by ';', the words of a row
 * by a blank, and names and values by '='. Those characters are percent-escaped inside the parts,
 * so ParseOrigin can split first and unescape afterwards; the other order would take escaped data
 * for separators.
 */
#include "state/origin.h"

namespace txstate {

namespace {

bool NeedsEscape(unsigned char c) {
  // '%' must be escaped too, or a literal "%20" in a value would come back as a blank.
  return c == '%' || c == ' ' || c == ';' || c == '=' || c < 0x20 || c == 0x7f;
}

std::string Escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!NeedsEscape(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    // A blank is 0x20, so "a b" becomes "a%20b".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be inside the text: "%2" has size 2, so 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // At the last part end is npos, and substr cuts the oversized count to the rest. The parts are
    // views into text, which must outlive them.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// "NAME=VALUE" unescaped, or nullopt.
std::optional<std::pair<std::string, std::string>> Pair(std::string_view word) {
  const size_t eq = word.find('=');
  // An empty name is refused, while an empty value ("a=") is taken.
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::optional<std::string> name = Unescaped(word.substr(0, eq));
  std::optional<std::string> value = Unescaped(word.substr(eq + 1));
  if (!name || !value) return std::nullopt;
  return std::make_pair(std::move(*name), std::move(*value));
}

}  // namespace

std::string FormatOrigin(const std::vector<OriginRow>& rows) {
  // Built by appends (GCC 12 takes "literal" + a temporary string for an
  // overlapping copy at -O3).
  std::string text;
  auto pair = [&text](std::string_view name, std::string_view value) {
    text += Escaped(name);
    text += '=';
    text += Escaped(value);
  };
  for (const OriginRow& row : rows) {
    // A written row is never empty, so text is empty only ahead of the first one.
    if (!text.empty()) text += ';';
    text += Escaped(row.table);
    text += ' ';
    pair(row.key, row.value);
    for (const auto& [name, value] : row.fields) {
      text += ' ';
      pair(name, value);
    }
  }
  return text;
}

std::optional<std::vector<OriginRow>> ParseOrigin(std::string_view text) {
  std::vector<OriginRow> rows;
  // No rows are written as "", and this reads it back. Split would return one empty part, which
  // the word count below refuses.
  if (text.empty()) return rows;
  for (std::string_view part : Split(text, ';')) {
    std::vector<std::string_view> words = Split(part, ' ');
    // A row needs a table and a key pair; further words are fields. "t k=1 f=a%20b" gives table
    // "t", key "k" with value "1", and field "f" with value "a b". A stray ';' leaves a part of
    // one empty word and fails here.
    if (words.size() < 2 || words[0].empty()) return std::nullopt;
    OriginRow row;
    std::optional<std::string> table = Unescaped(words[0]);
    auto key = Pair(words[1]);
    if (!table || !key) return std::nullopt;
    row.table = std::move(*table);
    row.key = std::move(key->first);
    row.value = std::move(key->second);
    for (size_t i = 2; i < words.size(); ++i) {
      auto field = Pair(words[i]);
      if (!field) return std::nullopt;
      row.fields.push_back(std::move(*field));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace txstate
