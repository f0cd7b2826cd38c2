/*
 * Reduces the error output of iptables and iptables-restore to one message and, for a restore, the
 * number of the refused input line. Both public functions cut the text into trimmed, non-empty
 * lines with Lines, drop hints, strip program names and join the rest with JoinMessages.
 * ParseRestoreError first tries each line against the forms that name an input line; the first
 * number found is kept, and text that matches no form becomes part of the message.
 */
#include "tarvexd/restore_error.h"

#include <cstdlib>
#include <vector>

namespace tarvexd {

namespace {

const char kBlanks[] = " \t\r\n";

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Reads a decimal number at text[at...]; -1 when there is none.
int NumberAt(const std::string& text, size_t at) {
  // Reading stops after nine digits, so the value is at most 999999999 and fits the int that atoi
  // returns; a longer run yields its first nine digits.
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' &&
         end - at < 9) {
    ++end;
  }
  if (end == at) return -1;
  return std::atoi(text.substr(at, end - at).c_str());
}

// "iptables-restore v1.8.9 (nf_tables): text" -> "text"; "iptables: text"
// -> "text". Lines from other sources stay whole.
std::string WithoutProgramName(const std::string& line) {
  if (line.rfind("iptables", 0) != 0 && line.rfind("ip6tables", 0) != 0) {
    return line;
  }
  // The first ": " ends the program name, so later colons stay in the message. Lines are trimmed
  // beforehand, so a bare "iptables-restore v1.8.9 (nf_tables): " arrives without its last blank
  // and is handled by the branch below.
  size_t colon = line.find(": ");
  if (colon == std::string::npos) {
    // "iptables-restore v1.8.9 (nf_tables):" with its text on the next line
    return line.back() == ':' ? "" : line;
  }
  return Trim(line.substr(colon + 2));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // With <=, text that ends in a line break gives one more, empty piece, which the check below
  // drops. Setting start to end + 1 passes text.size() after the last piece and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Finds "line N failed" (at the start or after ": ") in `line`; *message
// gets what follows "failed: ".
bool FindLineFailed(const std::string& line, size_t* number,
                    std::string* message) {
  const std::string kFailed = " failed";
  for (size_t pos = line.find("line "); pos != std::string::npos;
       pos = line.find("line ", pos + 1)) {
    if (pos != 0 && (pos < 2 || line.compare(pos - 2, 2, ": ") != 0)) {
      continue;
    }
    int n = NumberAt(line, pos + 5);
    if (n <= 0) continue;
    size_t digits_end = line.find_first_not_of("0123456789", pos + 5);
    if (digits_end == std::string::npos ||
        line.compare(digits_end, kFailed.size(), kFailed) != 0) {
      continue;
    }
    size_t rest = digits_end + kFailed.size();
    *number = static_cast<size_t>(n);
    message->clear();
    if (rest < line.size() && line[rest] == ':') {
      *message = Trim(line.substr(rest + 1));
    }
    return true;
  }
  return false;
}

// Finds the nf_tables form of a rule the kernel refused, "line N: WHAT
// failed (REASON): ..." at the start of `line`; *message gets what follows
// "line N: ".
bool FindLineColon(const std::string& line, size_t* number,
                   std::string* message) {
  if (line.rfind("line ", 0) != 0) return false;
  int n = NumberAt(line, 5);
  if (n <= 0) return false;
  size_t digits_end = line.find_first_not_of("0123456789", 5);
  if (digits_end == std::string::npos ||
      line.compare(digits_end, 2, ": ") != 0 ||
      line.find(" failed", digits_end) == std::string::npos) {
    return false;
  }
  *number = static_cast<size_t>(n);
  *message = Trim(line.substr(digits_end + 2));
  return true;
}

bool IsHint(const std::string& line) { return line.rfind("Try `", 0) == 0; }

std::string JoinMessages(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += part;
  }
  return joined;
}

}  // namespace

RestoreError ParseRestoreError(const std::string& err) {
  RestoreError result;
  std::vector<std::string> others;
  const std::string kOccurred = "Error occurred at line: ";
  for (const std::string& line : Lines(err)) {
    if (IsHint(line)) continue;
    size_t at = line.find(kOccurred);
    // Such a line is left out of the message even when its number is unusable or a line is already
    // known.
    if (at != std::string::npos) {
      int n = NumberAt(line, at + kOccurred.size());
      if (n > 0 && result.line == 0) result.line = n;
      continue;
    }
    // "<program>: line N failed[: message]"
    if (result.line == 0) {
      size_t failed_line = 0;
      std::string message;
      if (FindLineFailed(line, &failed_line, &message) ||
          FindLineColon(line, &failed_line, &message)) {
        result.line = static_cast<int>(failed_line);
        // Put in front, so that the reason given for the named line leads the joined message.
        if (!message.empty()) others.insert(others.begin(), message);
        continue;
      }
    }
    others.push_back(WithoutProgramName(line));
  }
  result.message = JoinMessages(others);
  if (result.message.empty()) {
    result.message = "iptables-restore refused it";
    result.reasoned = false;
  }
  return result;
}

std::string IptablesMessage(const std::string& err,
                            const std::string& fallback) {
  std::vector<std::string> parts;
  for (const std::string& line : Lines(err)) {
    if (!IsHint(line)) parts.push_back(WithoutProgramName(line));
  }
  std::string message = JoinMessages(parts);
  return message.empty() ? fallback : message;
}

}  // namespace tarvexd
