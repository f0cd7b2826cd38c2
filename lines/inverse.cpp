/*
 * Turns an iptables command line into the line that undoes it by replacing bytes in place, not by
 * rebuilding the line. InverseLine splits the text, FindCommand picks the index of the command
 * word, and that index selects the byte span to overwrite. Choices are made on the unquoted words
 * and edits on the raw spans, so the two lists must stay aligned index for index.
 */
#include "lines/inverse.h"

#include <algorithm>

namespace txlines {

namespace {

Action ActionOfWord(const std::string& w) {
  if (w == "-A" || w == "--append") return Action::kAppend;
  if (w == "-I" || w == "--insert") return Action::kInsert;
  if (w == "-D" || w == "--delete") return Action::kDelete;
  if (w == "-N" || w == "--new-chain") return Action::kNewChain;
  if (w == "-X" || w == "--delete-chain") return Action::kDeleteChain;
  if (w == "-F" || w == "--flush") return Action::kFlush;
  if (w == "-P" || w == "--policy" || w == "-R" || w == "--replace" ||
      w == "-Z" || w == "--zero" || w == "-E" || w == "--rename-chain" ||
      w == "-L" || w == "--list" || w == "-S" || w == "--list-rules" ||
      w == "-C" || w == "--check") {
    return Action::kOther;
  }
  return Action::kNone;
}

// The empty check is needed because all_of is true for an empty range: a word written as '' would
// otherwise pass for a number and be dropped.
bool IsRuleNumber(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Command FindCommand(const SplitResult& split) {
  const std::vector<std::string>& words = split.words;
  // Starts at 1 because word 0 is the program name.
  for (size_t k = 1; k < words.size(); ++k) {
    Action action = ActionOfWord(words[k]);
    if (action != Action::kNone) return {action, k};
    if (words[k] == "-t" || words[k] == "--table") {
      ++k;  // its table name
      continue;
    }
    if (words[k].rfind("--table=", 0) == 0) continue;
    if (words[k].size() > 2 && words[k][0] == '-' && words[k][1] == 't') {
      continue;  // -tTABLE
    }
    break;  // a rule option before any command: not a line we can read
  }
  return {};
}

std::optional<std::string> InverseLine(std::string_view line) {
  const std::string text(line);
  SplitResult split = SplitWords(text);
  if (!split.ok) return std::nullopt;
  Command command = FindCommand(split);
  // This is npos when no command was found; only the cases that have a command word may index with
  // it.
  const size_t k = command.index;
  switch (command.action) {
    case Action::kAppend:
    case Action::kNewChain: {
      const WordSpan& w = split.spans[k];
      const char* word = command.action == Action::kAppend ? "-D" : "-X";
      return text.substr(0, w.begin) + word + text.substr(w.end);
    }
    case Action::kInsert: {
      const WordSpan& w = split.spans[k];
      std::string inverse = text.substr(0, w.begin) + "-D";
      size_t rest = w.end;
      // -I CHAIN N SPEC: drop N with the blanks before it.
      if (k + 2 < split.words.size() && IsRuleNumber(split.words[k + 2])) {
        // In "iptables -I proxyinput 1 -p tcp" the spans are -I [9,11), proxyinput [12,22) and 1
        // [23,24): bytes 11 to 22 are copied, then copying resumes at 24 with " -p tcp".
        inverse += text.substr(rest, split.spans[k + 1].end - rest);
        rest = split.spans[k + 2].end;
      }
      return inverse + text.substr(rest);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace txlines
