/*
 * Tests the text forms that rule values take and prepares text for lists and messages. Most checks
 * first run CharacterProblem, so that a stray blank or '#' gets its own reason, then test the form
 * with small predicates and return one fixed phrase. Decimal ports, octets, prefix lengths and
 * marks all rest on IsDecimal, which is where leading zeros are refused.
 */
#include "values/value_checks.h"

#include <cstdint>
#include <cstdio>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsControl(char c) {
  // Where char is signed, a byte above 0x7f would be negative and count as below 0x20; the cast
  // prevents that.
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The reason for the first character that no value of a rule may hold, with
// `what` naming the kind of value ("an address"); "" when there is none.
std::string CharacterProblem(std::string_view text, const char* what) {
  for (char c : text) {
    if (c == '\0') return std::string("holds a zero byte inside ") + what;
    // Blank, then line break, then control character: a tab or a newline is also a control
    // character, so the general test must come last for the more exact reasons to appear.
    if (IsBlank(c)) return std::string("holds a blank inside ") + what;
    if (c == '\n' || c == '\r') {
      return std::string("holds a line break inside ") + what;
    }
    if (IsControl(c)) {
      return std::string("holds a control character inside ") + what;
    }
    if (c == '#') return std::string("holds '#' inside ") + what;
  }
  return "";
}

// A decimal number without leading zeros, at most `max`.
bool IsDecimal(std::string_view text, uint64_t max) {
  // Ten digits are enough for 4294967295, the largest limit used here, and keep `value` below
  // 10^10, far from overflowing 64 bits.
  if (text.empty() || text.size() > 10) return false;
  // "0" itself is allowed; "00" and "080" are not.
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

bool IsPrefixLength(std::string_view text) { return IsDecimal(text, 32); }

bool IsPort(std::string_view text) { return IsDecimal(text, 65535); }

bool IsPortElement(std::string_view text) {
  // Only the first ':' or '-' splits. In "80-90-100" the right half is "90-100", which fails on
  // its '-'. A missing end, as in "80:", fails as an empty number.
  size_t sep = text.find_first_of(":-");
  if (sep == std::string_view::npos) return IsPort(text);
  return IsPort(text.substr(0, sep)) && IsPort(text.substr(sep + 1));
}

// A mark number: decimal without leading zeros, or 0x and hex digits.
bool IsMarkNumber(std::string_view text) {
  // A bare "0x" is too short for this branch and falls through to IsDecimal, which refuses its
  // leading zero.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view digits = text.substr(2);
    size_t start = digits.find_first_not_of('0');
    if (start == std::string_view::npos) return true;  // 0x0, 0x00
    // Leading zeros do not count towards the eight digits that fill 32 bits: 0x0000000ff has nine
    // digits but only two that matter. The loop still checks each digit.
    if (digits.size() - start > 8) return false;
    for (char c : digits) {
      if (!IsHex(c)) return false;
    }
    return true;
  }
  // 4294967295 is the last decimal accepted; 4294967296 also has ten digits and is stopped by the
  // comparison.
  return IsDecimal(text, 0xffffffffu);
}

bool IsHexWord(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    if (!IsHex(c)) return false;
  }
  return true;
}

}  // namespace

std::string TrimBlanks(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  // The end never moves below `start`, so a text of blanks alone gives an empty string rather than
  // a negative length.
  size_t end = text.size();
  while (end > start && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

std::string TrimListBlanks(std::string_view text, char separator) {
  std::string out;
  size_t pos = 0;
  // The body runs at least once and leaves only after a piece without a separator behind it, so
  // the output has as many separators as the input and a trailing one survives: "a , " gives "a,".
  while (true) {
    size_t end = text.find(separator, pos);
    std::string_view element =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                       : end - pos);
    out += TrimBlanks(element);
    if (end == std::string_view::npos) break;
    out += separator;
    pos = end + 1;
  }
  return out;
}

bool IsDottedQuad(std::string_view text) {
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    // The fourth octet takes all the remaining text, so a fifth part is not overlooked: in
    // "1.2.3.4.5" it is "4.5", which is no number. With too few dots the search fails and the text
    // is refused.
    size_t end = octet < 3 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return false;
    if (!IsDecimal(text.substr(pos, end - pos), 255)) return false;
    pos = end + 1;
  }
  return true;
}

std::string AddressProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "an address");
  if (!bad.empty()) return bad;
  const char* kNotAddress =
      "is not an IPv4 address, network or range (dotted quads, octets "
      "0-255 without leading zeros)";
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (IsDottedQuad(text.substr(0, dash)) &&
        IsDottedQuad(text.substr(dash + 1))) {
      return "";
    }
    return kNotAddress;
  }
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return IsDottedQuad(text) ? "" : kNotAddress;
  }
  std::string_view mask = text.substr(slash + 1);
  if (IsDottedQuad(text.substr(0, slash)) &&
      (IsPrefixLength(mask) || IsDottedQuad(mask))) {
    return "";
  }
  return kNotAddress;
}

std::string PortListProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "a port list");
  if (!bad.empty()) return bad;
  size_t pos = 0;
  // The `<=` makes an empty text one empty element, which is skipped, so "" comes out good.
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view element = text.substr(pos, end - pos);
    if (!element.empty() && !IsPortElement(element)) {
      return "is not a port list (ports 0-65535 without leading zeros, "
             "ranges A:B or A-B, joined by ',')";
    }
    pos = end + 1;
  }
  return "";
}

std::string PortNumberProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "a port number");
  if (!bad.empty()) return bad;
  // IsPort accepts 0, which port lists may hold, so a single port has to exclude it here.
  if (text != "0" && IsPort(text)) return "";
  return "is not a port number (1-65535, without leading zeros)";
}

std::string NameWordProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "a name");
  if (!bad.empty()) return bad;
  // A leading '-' would make the word look like an option on a command line.
  if (!text.empty() && text[0] == '-') return "starts with '-'";
  for (char c : text) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_' && c != '-' && c != '.') {
      return "holds a character other than letters, digits, '_', '-' and '.'";
    }
  }
  return "";
}

std::string InterfaceProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "an interface name");
  if (!bad.empty()) return bad;
  if (text.empty()) return "is empty";
  // Linux keeps interface names in 16 bytes, one of them for the terminating zero.
  if (text.size() > 15) return "is longer than 15 characters";
  if (text[0] == '-') return "starts with '-'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '+' passes only at the last index: "eth+" is good, "e+th" is not.
    if (c == '+' && i + 1 == text.size()) continue;
    if (!IsLetter(c) && !IsDigit(c) && c != '_' && c != '-' && c != '.') {
      return "holds a character other than letters, digits, '_', '-', '.' "
             "and a final '+'";
    }
  }
  return "";
}

std::string MarkProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "a mark");
  if (!bad.empty()) return bad;
  size_t slash = text.find('/');
  // With a '/', both halves must be numbers, so "5/" fails on its empty mask. A second '/' lands
  // in the right half and fails there.
  bool good = slash == std::string_view::npos
                  ? IsMarkNumber(text)
                  : IsMarkNumber(text.substr(0, slash)) &&
                        IsMarkNumber(text.substr(slash + 1));
  if (good) return "";
  return "is not a mark (VALUE or VALUE/MASK, decimal without leading zeros "
         "or 0x hexadecimal, 32 bits)";
}

std::string ClassIdProblem(std::string_view text) {
  std::string bad = CharacterProblem(text, "a class");
  if (!bad.empty()) return bad;
  size_t colon = text.find(':');
  // Both halves need one to four hexadecimal digits, so "1:" fails as empty and "1:10:2" fails
  // because the right half still holds a ':'.
  if (colon != std::string_view::npos && IsHexWord(text.substr(0, colon)) &&
      IsHexWord(text.substr(colon + 1))) {
    return "";
  }
  return "is not a class (MAJOR:MINOR, hexadecimal, e.g. 1:10)";
}

std::string PolicyFieldProblem(std::string_view text) {
  // Unlike CharacterProblem, this loop lets '#' through. An empty field has nothing to object to
  // and is good.
  for (char c : text) {
    if (c == '\0') return "holds a zero byte";
    if (IsBlank(c)) return "holds a blank inside a name";
    if (c == '\n' || c == '\r') return "holds a line break";
    if (IsControl(c)) return "holds a control character";
  }
  return "";
}

std::string QuotedForMessage(std::string_view text) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  // The limit counts characters of the input, not of the output: 80 control characters become 320
  // once escaped, and nothing is cut inside an escape.
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    char c = text[i];
    // The zero byte is also a control character, so it must be tested first to appear as \0 and
    // not as \x00.
    if (c == '\0') {
      out += "\\0";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (IsControl(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    } else {
      out += c;
    }
  }
  // A text of exactly 80 characters is shown whole, without the dots.
  if (text.size() > kShown) out += "...";
  out += '"';
  return out;
}
