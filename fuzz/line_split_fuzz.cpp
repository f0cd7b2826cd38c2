// The executor's shell-like line splitter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lines/line_split.h"

namespace {

// `word` in single quotes, each ' written as '\'' : a POSIX shell reads it
// back as exactly `word`, whatever it holds.
std::string SingleQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  return quoted;
}

// `word` in double quotes, the four characters that a backslash escapes
// there ($ ` " \) escaped.
std::string DoubleQuote(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\"";
  return quoted;
}

// `word` in double quotes with as few backslashes as the shell allows: a
// backslash stays single unless the character after it would make it an
// escape. Reads back right only if a backslash before any other character
// is kept as it stands.
std::string SparseDoubleQuote(const std::string& word) {
  auto escapable = [](char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
  };
  std::string quoted = "\"";
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    const bool escape = (c == '\\')
                            ? (i + 1 == word.size() || escapable(word[i + 1]))
                            : (c == '$' || c == '`' || c == '"');
    if (escape) quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\"";
  return quoted;
}

// `word` with a backslash before every character but a line feed (which a
// backslash would swallow; it is put in single quotes instead).
std::string Backslashed(const std::string& word) {
  if (word.empty()) return "''";
  std::string quoted;
  for (char c : word) {
    if (c == '\n') {
      quoted += "'\n'";
    } else {
      quoted.push_back('\\');
      quoted.push_back(c);
    }
  }
  return quoted;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const txlines::SplitResult split = txlines::SplitWords(line);
  if (!split.ok) {
    FUZZ_CHECK(split.words.empty());
    FUZZ_CHECK(!split.error.empty());
    return 0;
  }
  FUZZ_CHECK(split.error.empty());

  // Without quotes and backslashes a line is its blank-separated pieces.
  if (line.find_first_of("'\"\\") == std::string::npos) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : line) {
      if (!IsBlank(c)) {
        piece.push_back(c);
      } else if (!piece.empty()) {
        pieces.push_back(piece);
        piece.clear();
      }
    }
    if (!piece.empty()) pieces.push_back(piece);
    FUZZ_CHECK(split.words == pieces);
  }

  // The words, quoted again in any of the shell's ways and joined by
  // blanks, split back into the same words.
  std::string single, dbl, sparse, slashed;
  for (size_t i = 0; i < split.words.size(); ++i) {
    const char* gap = (i % 3 == 0) ? " " : (i % 3 == 1) ? "\t" : " \n ";
    if (i > 0) {
      single += gap;
      dbl += gap;
      sparse += gap;
      slashed += gap;
    }
    single += SingleQuote(split.words[i]);
    dbl += DoubleQuote(split.words[i]);
    sparse += SparseDoubleQuote(split.words[i]);
    slashed += Backslashed(split.words[i]);
  }
  for (const std::string& rejoined : {single, dbl, sparse, slashed}) {
    const txlines::SplitResult again = txlines::SplitWords(rejoined);
    FUZZ_CHECK(again.ok);
    FUZZ_CHECK(again.words == split.words);
  }
  // A backslash-newline only joins lines: one before and one after the
  // single-quoted form changes nothing.
  const txlines::SplitResult continued =
      txlines::SplitWords("\\\n" + single + "\\\n");
  FUZZ_CHECK(continued.ok && continued.words == split.words);
  return 0;
}
