/*
 * Splits a line in one pass over its bytes, collecting the unquoted text of a word and remembering
 * where its raw text began. Each branch consumes one blank, escape, quoted part or ordinary run,
 * and adjacent parts join into one word until an unquoted blank or the end of the line closes it.
 * Words and spans are pushed together, which keeps them index for index.
 */
#include "lines/line_split.h"

namespace txlines {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters that end a run of ordinary characters outside quotes.
bool IsSpecial(char c) {
  return IsBlank(c) || c == '\\' || c == '\'' || c == '"';
}

// Characters that a backslash escapes inside double quotes.
bool EscapableInDoubleQuotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

SplitResult SplitWords(const std::string& line) {
  SplitResult result;
  result.words.reserve(32);
  result.spans.reserve(32);
  std::string word;
  bool in_word = false;  // a word has started (it may still be empty: '')
  size_t word_begin = 0;
  const size_t n = line.size();
  size_t i = 0;
  // Drops words already collected, so a caller sees no partial split; ok is still false, as it is
  // set only at the very end.
  auto fail = [&result](const char* why) {
    result.words.clear();
    result.spans.clear();
    result.error = why;
    return result;
  };
  while (i < n) {
    char c = line[i];
    // A backslash-newline ahead of a word leaves in_word false, so the next character sets
    // word_begin again and the joined line break stays out of the span.
    if (!in_word && !IsBlank(c)) word_begin = i;
    if (IsBlank(c)) {
      if (in_word) {
        result.words.push_back(std::move(word));
        result.spans.push_back({word_begin, i});
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // appended to it.
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return fail("the line ends in a backslash");
      if (line[i + 1] != '\n') {  // backslash-newline continues the line
        word.push_back(line[i + 1]);
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return fail("unterminated single quote");
      word.append(line, i + 1, close - i - 1);
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before any other character the backslash is ordinary text: \a inside double quotes
        // yields both the backslash and the a.
        if (d == '\\' && i + 1 < n && EscapableInDoubleQuotes(line[i + 1])) {
          if (line[i + 1] != '\n') word.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) return fail("unterminated double quote");
    } else {
      // A run of ordinary characters is copied at once.
      size_t end = i + 1;
      while (end < n && !IsSpecial(line[end])) ++end;
      word.append(line, i, end - i);
      in_word = true;
      i = end;
    }
  }
  if (in_word) {
    result.words.push_back(std::move(word));
    result.spans.push_back({word_begin, n});
  }
  result.ok = true;
  return result;
}

}  // namespace txlines
