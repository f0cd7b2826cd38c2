// GeneralGet: the '#'-separated alternatives of a rule item field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "rules/general_rule_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string before = text;
  std::vector<std::string> values = GeneralRuleLoader::GeneralGet(text);

  FUZZ_CHECK(text == before);  // the field itself is left as it was
  for (const std::string& value : values) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find('#') == std::string::npos);
  }
  // Joined with '#', the alternatives give the field without its redundant
  // '#' (leading, trailing, repeated): nothing is lost, moved or invented.
  std::string canonical;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#' && (canonical.empty() || canonical.back() == '#')) {
      continue;
    }
    canonical.push_back(text[i]);
  }
  if (!canonical.empty() && canonical.back() == '#') canonical.pop_back();
  FUZZ_CHECK(fuzz::Join(values, "#") == canonical);
  FUZZ_CHECK(values == fuzz::NonEmptyPieces(text, '#'));
  return 0;
}
