// ConfigVAR: reads KEY<sep>VALUE settings files.
#include "host/configvar.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "host/tarvex_root.h"
#include "tarvexd/settings_parse.h"

namespace {

// Includes '\r', so a file with CRLF line ends leaves no carriage return on its values.
const char kBlanks[] = " \t\r\n\f\v";

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Removes one pair of matching quotes around the whole value.
std::string Unquote(const std::string& value) {
  // The size test keeps a lone quote as it stands, since that one character is both front and
  // back, and keeps front() off an empty string.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

namespace tarvexd {

// Adds to *values without clearing it; when a key repeats, the later line wins.
void ParseSettings(
    std::istream& in, const std::string& separator,
    std::map<std::string, std::string, ConfigVAR::ltstr>* values) {
  if (separator.empty()) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string trimmed = Trim(line);
    // '#' counts only at the start of a line: "A=1 # x" with separator "=" stores "1 # x".
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Splits at the first separator, so "A = b=c" with "=" gives key "A" and value "b=c". The
    // value is trimmed before it is unquoted, which keeps blanks inside quotes.
    size_t at = trimmed.find(separator);
    if (at == std::string::npos) continue;
    std::string key = Trim(trimmed.substr(0, at));
    if (key.empty()) continue;
    (*values)[key] = Unquote(Trim(trimmed.substr(at + separator.size())));
  }
}

}  // namespace tarvexd

// Reads the file once; every early return leaves values_ empty, so lookups then give "".
ConfigVAR::ConfigVAR(const char* file, const char* separator) {
  if (file == nullptr) return;
  const std::string path = TarvexPath(file);
  const std::string sep = separator != nullptr ? separator : "";

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A missing settings file is normal: every key is simply absent.
    if (errno != ENOENT && errno != ENOTDIR) {
      std::fprintf(stderr, "ConfigVAR: cannot read settings file %s: %s\n",
                   path.c_str(), std::strerror(errno));
    }
    return;
  }
  // Checked before opening, because opening a FIFO could block and a directory may open but yield
  // no lines.
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr,
                 "ConfigVAR: settings file %s is not a regular file; all its "
                 "keys read as empty\n",
                 path.c_str());
    return;
  }
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr,
                 "ConfigVAR: cannot open settings file %s (check its "
                 "permissions); all its keys read as empty\n",
                 path.c_str());
    return;
  }
  tarvexd::ParseSettings(in, sep, &values_);
}

ConfigVAR::~ConfigVAR() = default;

// Uses find(), so asking for an absent key adds no entry; the caller cannot tell an absent key
// from an empty value.
std::string ConfigVAR::operator[](const char* key) {
  if (key == nullptr) return "";
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}
