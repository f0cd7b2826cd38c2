// What the fuzz targets share: a property check that stops the run with a
// message, and small text helpers for building inputs from fuzz data.
#ifndef TARVEX_FUZZ_FUZZ_CHECK_H_
#define TARVEX_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Aborts (a crash for libFuzzer, which then saves the input) when `cond`
// does not hold, naming the property.
#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, \
                   __LINE__, #cond);                                        \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace fuzz {

// The pieces of `text` between `separator` characters, empty ones included
// ("a,,b" -> {"a", "", "b"}; "" -> {""}).
inline std::vector<std::string> SplitAll(const std::string& text,
                                         char separator) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

// The non-empty pieces of `text` between `separator` characters.
inline std::vector<std::string> NonEmptyPieces(const std::string& text,
                                               char separator) {
  std::vector<std::string> pieces;
  for (std::string& piece : SplitAll(text, separator)) {
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return pieces;
}

// `pieces` joined with `separator` between them.
inline std::string Join(const std::vector<std::string>& pieces,
                        const std::string& separator) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

}  // namespace fuzz

#endif  // TARVEX_FUZZ_FUZZ_CHECK_H_
