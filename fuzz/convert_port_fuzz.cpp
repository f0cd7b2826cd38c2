// The port texts of the policy database: ConvertPort turns a comma-separated
// port list with dash ranges into the '#'-separated alternatives of a port
// field; ProtocolEnds takes the protocols of an '&'-joined protocol value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "rules/general_rule_loader.h"
#include "rules/reference_text.h"

namespace {

// The first and, when there are more, the last of the non-empty '&'
// pieces; each whole.
void CheckProtocolEnds(const std::string& protocol) {
  const std::vector<std::string> ends = ProtocolEnds(protocol);
  const std::vector<std::string> pieces = fuzz::NonEmptyPieces(protocol, '&');
  std::vector<std::string> expected;
  if (!pieces.empty()) expected.push_back(pieces.front());
  if (pieces.size() > 1) expected.push_back(pieces.back());
  FUZZ_CHECK(ends == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ports(reinterpret_cast<const char*>(data), size);
  CheckProtocolEnds(ports);
  const std::string result = GeneralRuleLoader::ConvertPort(ports);

  // What the input stands for: single ports and ranges, in input order; a
  // range is written with its first '-' turned into ':'.
  std::vector<std::string> singles;
  std::vector<std::string> ranges;
  for (std::string token : fuzz::NonEmptyPieces(ports, ',')) {
    size_t dash = token.find('-');
    if (dash == std::string::npos) {
      singles.push_back(token);
    } else {
      token[dash] = ':';
      ranges.push_back(token);
    }
  }
  if (singles.empty() && ranges.empty()) {
    FUZZ_CHECK(result.empty());
    return 0;
  }

  // A '#' inside a token is taken over as it stands (it then splits that
  // token further); the structure below holds for lists without one.
  if (ports.find('#') != std::string::npos) return 0;
  std::vector<std::string> alternatives = fuzz::SplitAll(result, '#');
  for (const std::string& alternative : alternatives) {
    FUZZ_CHECK(!alternative.empty());  // no empty alternative
  }
  // Every single port is in the first alternative (the later ones first),
  // every range is an alternative of its own, in input order: every input
  // port appears, and nothing else.
  size_t first_range = 0;
  if (!singles.empty()) {
    std::vector<std::string> reversed(singles.rbegin(), singles.rend());
    FUZZ_CHECK(alternatives[0] == fuzz::Join(reversed, ","));
    first_range = 1;
  }
  FUZZ_CHECK(alternatives.size() == first_range + ranges.size());
  FUZZ_CHECK(std::equal(ranges.begin(), ranges.end(),
                        alternatives.begin() + first_range));
  // A range never holds ',' so it never selects the port-list form together
  // with a single port.
  for (const std::string& range : ranges) {
    FUZZ_CHECK(range.find(',') == std::string::npos);
  }
  return 0;
}
