// Splitting of a command line into words the way a POSIX shell splits them,
// without running a shell and without any expansion.
#ifndef TARVEX_LINES_LINE_SPLIT_H_
#define TARVEX_LINES_LINE_SPLIT_H_

#include <cstddef>
#include <string>
#include <vector>

namespace txlines {

// Where one word stands in the line it was split from: the bytes
// [begin, end), quotes included.
struct WordSpan {
  size_t begin = 0;
  size_t end = 0;
};

struct SplitResult {
  bool ok = false;
  std::vector<std::string> words;
  std::vector<WordSpan> spans;  // one per word, index for index
  std::string error;  // why the line could not be split, when !ok
};

// Splits `line` at unquoted blanks (space, tab, newline). Single quotes keep
// everything up to the next single quote; inside double quotes a backslash
// escapes only '$', '`', '"', '\' and newline; outside quotes a backslash
// keeps the next character (backslash-newline joins lines). '' and "" give
// an empty word. Nothing is expanded: '$', '*', '~', '#', ';' and the like
// are ordinary characters. Fails on an unterminated quote or a trailing
// backslash; words is then empty.
SplitResult SplitWords(const std::string& line);

}  // namespace txlines

#endif  // TARVEX_LINES_LINE_SPLIT_H_
