// The settings reader's line parsing (KEY=VALUE files under /var/tarvex/).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "host/configvar.h"
#include "tarvexd/settings_parse.h"

namespace {

using Values = std::map<std::string, std::string, ConfigVAR::ltstr>;

const char kBlanks[] = " \t\r\n\f\v";

bool IsBlank(char c) { return c != '\0' && std::strchr(kBlanks, c) != nullptr; }

Values Parse(const std::string& text, const std::string& separator) {
  std::istringstream in(text);
  Values values;
  tarvexd::ParseSettings(in, separator, &values);
  return values;
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

void CheckSeparator(const std::string& text, const std::string& sep) {
  const Values values = Parse(text, sep);
  const auto lines = fuzz::SplitAll(text, '\n');

  for (const auto& [key, value] : values) {
    // A key is never empty, has no blanks around it, is no comment, holds
    // no separator and no line end.
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(!IsBlank(key.front()) && !IsBlank(key.back()));
    FUZZ_CHECK(key[0] != '#');
    FUZZ_CHECK(key.find(sep) == std::string::npos);
    FUZZ_CHECK(key.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);

    // The last line of the key gives the value: its text after the first
    // separator, trimmed, with one pair of matching quotes taken off.
    const std::string* last = nullptr;
    for (const std::string& line : lines) {
      const std::string trimmed = Trim(line);
      if (trimmed.empty() || trimmed[0] == '#') continue;
      size_t at = trimmed.find(sep);
      if (at != std::string::npos && Trim(trimmed.substr(0, at)) == key) {
        last = &line;
      }
    }
    FUZZ_CHECK(last != nullptr);
    const std::string trimmed = Trim(*last);
    const std::string raw =
        Trim(trimmed.substr(trimmed.find(sep) + sep.size()));
    const bool quoted = raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') &&
                        raw.back() == raw[0];
    FUZZ_CHECK(value == (quoted ? raw.substr(1, raw.size() - 2) : raw));
    // Blanks around a value are kept only where quotes protect them.
    if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
      FUZZ_CHECK(quoted);
    }
  }

  // Comments and blank lines in front change nothing.
  FUZZ_CHECK(Parse("# comment " + sep + " x\n\n \t \n" + text, sep) == values);
  // Carriage returns at line ends change nothing.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  FUZZ_CHECK(Parse(crlf + "\r", sep) == values);
  // A line added at the end wins for its key and leaves every other key.
  Values added = Parse(text + "\n  fuzz_key  " + sep + "  ' last '  \n", sep);
  Values expected = values;
  expected["fuzz_key"] = " last ";
  FUZZ_CHECK(added == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckSeparator(text, "=");   // what every caller passes
  CheckSeparator(text, ":=");  // a separator of more than one character
  return 0;
}
