/*
 * Builds the one-line texts that go to standard error and the pasteable form of a rule. The Report
 * functions put a prefix in front, pass rule and message text through EscapeControls and hand the
 * finished string to WriteError, so a line break inside a rule cannot split a report.
 * AppliedAsLine quotes words with QuoteWord but leaves control characters as they are; ReportLine
 * escapes them when it is given such a line.
 */
#include "tarvexd/report.h"

#include <cstdio>
#include <string_view>

namespace tarvexd {

namespace {

void WriteError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool IsPlainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("-_+=.,:/@%^!").find(c) != std::string_view::npos;
}

}  // namespace

std::string EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the >= 0x20 test
    // without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    switch (u) {
      case 0:
        out.push_back('0');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.push_back('x');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

std::string QuoteWord(const std::string& word) {
  // An empty word has to be quoted, or it would vanish from the line.
  bool plain = !word.empty();
  for (char c : word) plain = plain && IsPlainWordChar(c);
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string AppliedAsLine(const std::string& table,
                          const std::vector<std::string>& words) {
  std::string line = "iptables";
  if (table != "filter") {
    line += " -t ";
    line += QuoteWord(table);
  }
  for (const std::string& word : words) {
    line += ' ';
    line += QuoteWord(word);
  }
  return line;
}

void ReportLine(const char* kind, const std::string& line,
                const std::string& message, const std::string& applied_as) {
  std::string report = std::string("ipbatch: ") + kind + ": " +
                       EscapeControls(line) + ": " + EscapeControls(message) +
                       "\n";
  if (!applied_as.empty()) {
    report += "ipbatch:   applied as: " + EscapeControls(applied_as) + "\n";
  }
  WriteError(report);
}

void ReportAbsent(const std::string& line) {
  WriteError("ipbatch: already absent: " + EscapeControls(line) + "\n");
}

void ReportNote(const std::string& text) {
  WriteError("ipbatch: " + EscapeControls(text) + "\n");
}

}  // namespace tarvexd
