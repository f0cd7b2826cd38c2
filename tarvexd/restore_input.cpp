/*
 * Turns queued command lines into input for iptables-restore. ParseQueuedLine splits and checks a
 * line and takes the table option out, GroupByTable and AddToGroup collect line indexes per table,
 * and the render functions write the remaining words back with restore's own quoting. FitsRestore
 * then tells from the words and the rendered text whether the line is short enough. Apart from the
 * group list that AddToGroup extends and the string that AppendRestoreLine appends to, nothing is
 * kept between calls.
 */
#include "tarvexd/restore_input.h"

#include "lines/line_split.h"

namespace tarvexd {
using txlines::SplitResult;
using txlines::SplitWords;

namespace {

// iptables-restore reads a line into a buffer of 10240 bytes and a word into
// one of 1024; stay clear of both.
const size_t kMaxRestoreLine = 8192;
const size_t kMaxRestoreWord = 1000;
const size_t kMaxTableName = 31;

// Letters, digits, '_' and '-' only, 1 to 31 characters, so a name can bring no blank, quote or
// line break with it.
bool IsPlainTableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTableName) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

ParsedLine Refuse(const std::string& why) {
  ParsedLine refused;
  refused.error = why;
  return refused;
}

}  // namespace

ParsedLine ParseQueuedLine(const std::string& line) {
  SplitResult split = SplitWords(line);
  if (!split.ok) return Refuse("cannot split the line: " + split.error);
  std::vector<std::string>& words = split.words;
  if (words.empty() || words[0] != "iptables") {
    return Refuse("not an iptables command (the first word must be iptables)");
  }
  if (words.size() == 1) return Refuse("nothing follows iptables");

  // ok stays false until the last line of the function, so an early return can't hand out a
  // half-read line as a good one.
  ParsedLine parsed;
  parsed.table = "filter";
  bool table_seen = false;
  parsed.words.reserve(words.size() - 1);
  for (size_t i = 1; i < words.size(); ++i) {
    std::string& word = words[i];
    if (word.find('\n') != std::string::npos ||
        word.find('\0') != std::string::npos) {
      return Refuse("a word holds a line break or a NUL character");
    }
    if (!table_seen && word.size() >= 2 && word[0] == '-' &&
        (word[1] == 't' || word.rfind("--table", 0) == 0)) {
      std::string name;
      bool is_table = true;
      if (word == "-t" || word == "--table") {
        if (i + 1 >= words.size()) return Refuse(word + " without a table");
        // This step takes the value past the line break test at the top of the loop;
        // IsPlainTableName below refuses such characters instead.
        name = words[++i];
      } else if (word.rfind("--table=", 0) == 0) {
        name = word.substr(8);
      } else if (word[1] == 't') {
        name = word.substr(2);
      } else {
        // An option that merely begins with "--table", such as "--tables", stays in the rule, and
        // a later table option can still count.
        is_table = false;
      }
      if (is_table) {
        if (!IsPlainTableName(name)) {
          return Refuse("bad table name \"" + name + "\"");
        }
        parsed.table = name;
        table_seen = true;
        continue;
      }
    }
    parsed.words.push_back(std::move(word));
  }
  // Reached with no words for "iptables -t mangle", where the table option was all there was.
  if (parsed.words.empty()) return Refuse("no rule follows the table name");
  parsed.ok = true;
  return parsed;
}

std::vector<TableGroup> GroupByTable(const std::vector<ParsedLine>& lines) {
  std::vector<TableGroup> groups;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The index is the place in `lines` with refused ones counted, so callers can go back from a
    // group to the queued line.
    if (lines[i].ok) AddToGroup(lines[i].table, i, &groups);
  }
  return groups;
}

size_t AddToGroup(const std::string& table, size_t index,
                  std::vector<TableGroup>* groups) {
  // A commit touches a handful of tables: a scan beats a map here.
  size_t g = 0;
  while (g < groups->size() && (*groups)[g].table != table) ++g;
  // The new group lands at position g, which was the size before the push.
  if (g == groups->size()) groups->push_back(TableGroup{table, {}});
  (*groups)[g].lines.push_back(index);
  return g;
}

namespace {

bool NeedsQuotes(const std::string& word, bool first) {
  if (word.empty() || (first && word[0] != '-')) return true;
  for (char c : word) {
    // These blanks would end a word outside quotes. A line break isn't tested, since
    // ParseQueuedLine refuses words that hold one.
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'' ||
        c == '\r' || c == '\v' || c == '\f') {
      return true;
    }
  }
  return false;
}

void AppendForRestore(const std::string& word, bool first, std::string* out) {
  if (!NeedsQuotes(word, first)) {
    out->append(word);
    return;
  }
  out->push_back('"');
  for (char c : word) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

}  // namespace

std::string QuoteForRestore(const std::string& word, bool first) {
  std::string quoted;
  AppendForRestore(word, first, &quoted);
  return quoted;
}

std::string RenderRestoreLine(const std::vector<std::string>& words) {
  // One separator or line end per word and one spare; the 8 added below leave room for a few
  // quotes and backslashes.
  size_t size = words.size() + 1;
  for (const std::string& word : words) size += word.size();
  std::string line;
  line.reserve(size + 8);
  AppendRestoreLine(words, &line);
  return line;
}

void AppendRestoreLine(const std::vector<std::string>& words,
                       std::string* out) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out->push_back(' ');
    AppendForRestore(words[i], i == 0, out);
  }
  out->push_back('\n');
}

bool FitsRestore(const std::vector<std::string>& words,
                 std::string_view rendered) {
  // `rendered` counts with quotes, backslashes and line end, while the words below are measured
  // unquoted.
  if (rendered.size() > kMaxRestoreLine) return false;
  for (const std::string& word : words) {
    if (word.size() > kMaxRestoreWord) return false;
  }
  return true;
}

}  // namespace tarvexd
