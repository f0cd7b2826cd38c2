// The lines of the ethernet settings file and of the traffic match file as
// the mark loader reads them: line reading with its length cut, key/value
// splitting, and the leading-part key comparison.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "values/mark_lines.h"

namespace {

bool IsDelimiter(char c) { return c == '=' || c == '\r' || c == '\n'; }

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

void CheckLine(const std::string& line) {
  auto parsed = ParseMarkLine(line);
  // The runs of non-delimiter characters, in order.
  std::vector<std::string> runs;
  std::string run;
  for (char c : line) {
    if (!IsDelimiter(c)) {
      run.push_back(c);
    } else if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(run);

  if (runs.size() < 2) {
    FUZZ_CHECK(!parsed);
    return;
  }
  FUZZ_CHECK(parsed);
  const std::string& key = parsed->first;
  const std::string& value = parsed->second;
  // Key and value are the first two runs, blanks and all; they never hold a
  // delimiter, so a value never carries a line end into a rule.
  FUZZ_CHECK(key == runs[0] && value == runs[1]);
  for (char c : key + value) FUZZ_CHECK(!IsDelimiter(c));

  // A key matches a name when it is a leading part of it.
  for (const char* name : {"GREEN_DEV", "RED_DEV"}) {
    const std::string full = name;
    const bool leading =
        key.size() <= full.size() && full.compare(0, key.size(), key) == 0;
    FUZZ_CHECK(KeyMatches(key, name) == leading);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file as the loader reads it. A size-0 buffer cannot be opened.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> expected;  // each line whole
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    expected.push_back(text.substr(start, end - start));
    start = end;
  }
  if (!text.empty()) {
    std::unique_ptr<FILE, FileCloser> file(
        fmemopen(text.data(), text.size(), "r"));
    FUZZ_CHECK(file);
    std::vector<std::string> lines;
    std::string line;
    while (ReadMarkLine(file.get(), &line)) lines.push_back(line);
    // Every line is read once and whole.
    FUZZ_CHECK(lines == expected);
  }
  for (const std::string& line : expected) CheckLine(line);
  return 0;
}
