/*
 * Brings one iptables rule line to a single canonical text, so that different spellings of the
 * same rule can be compared as plain strings. Canonical splits the line into words, takes out the
 * table, checks the command and the chain, and hands the remaining words to a Spec, which first
 * collects options and matches in its fields and then prints them in the form of iptables-save.
 * The small parsers each read one value strictly and give nullopt for what they do not know; that
 * nullopt travels up until the whole line has no canonical text. The multiset at the end counts
 * rule texts, so equal rules that occur more than once stay distinct.
 */
#include "lines/canonical.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "lines/line_split.h"

namespace txlines {

namespace {

using Words = std::vector<std::string>;

// Empty text is not a number here. Because only '0' to '9' pass, the signs and blanks that
// std::stoull and std::stoul would accept never reach them.
bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A decimal number without leading zeros, at most `max`.
std::optional<uint32_t> Decimal(const std::string& s, uint32_t max) {
  // Ten digits are the most a 32-bit number needs, and they cannot overflow the 64-bit stoull. "0"
  // passes, "08" does not.
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 10) {
    return std::nullopt;
  }
  unsigned long long value = std::stoull(s);
  // Catches what the length check lets through: "4294967296" has ten digits but is above
  // 0xffffffff.
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A 32-bit value written in decimal (without leading zeros) or in hex
// ("0x..."), as iptables reads marks.
std::optional<uint32_t> MarkNumber(const std::string& s) {
  // A bare "0x" is too short for this branch and falls through to Decimal, which refuses it
  // because of the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // "0x" and eight hex digits fill 32 bits exactly, so the loop below cannot overflow. Longer
    // text is refused even when its extra digits are zeros.
    if (s.size() > 10) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      if (!IsHexDigit(s[i])) return std::nullopt;
      value = value * 16 +
              static_cast<uint32_t>(std::stoul(s.substr(i, 1), nullptr, 16));
    }
    return value;
  }
  return Decimal(s, 0xffffffffu);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Keeps empty parts and returns at least one part even for empty text, so callers may use the
// first and last part without a check. "80:" gives "80" and "".
std::vector<std::string> SplitAt(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    size_t end = s.find(separator, begin);
    // Without a further separator, end is npos; the count is then larger than what is left, and
    // substr stops at the end of the text.
    parts.push_back(s.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// A dotted IPv4 address of four decimal octets.
std::optional<uint32_t> Address(const std::string& s) {
  std::vector<std::string> octets = SplitAt(s, '.');
  if (octets.size() != 4) return std::nullopt;
  uint32_t address = 0;
  for (const std::string& octet : octets) {
    std::optional<uint32_t> value = Decimal(octet, 255);
    if (!value) return std::nullopt;
    address = (address << 8) | *value;
  }
  return address;
}

std::string DottedAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// "A" or "A/P" (P from 1 to 32) as iptables-save prints it: the network
// address and its prefix length.
std::optional<std::string> Network(const std::string& s) {
  size_t slash = s.find('/');
  // Without a slash this takes the whole text, and the prefix stays 32.
  std::optional<uint32_t> address = Address(s.substr(0, slash));
  if (!address) return std::nullopt;
  uint32_t prefix = 32;
  if (slash != std::string::npos) {
    std::optional<uint32_t> p = Decimal(s.substr(slash + 1), 32);
    if (!p || *p == 0) return std::nullopt;
    prefix = *p;
  }
  uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return DottedAddress(*address & mask) + "/" + std::to_string(prefix);
}

// "A" or "A-B" of the iprange match, printed "A-B".
std::optional<std::string> Range(const std::string& s) {
  std::vector<std::string> ends = SplitAt(s, '-');
  if (ends.size() > 2) return std::nullopt;
  // With a single address the first and the last part are the same one, so "A" prints as "A-A".
  std::optional<uint32_t> from = Address(ends[0]);
  std::optional<uint32_t> to = Address(ends.back());
  if (!from || !to) return std::nullopt;
  return DottedAddress(*from) + "-" + DottedAddress(*to);
}

// An interface name as iptables takes it and prints it back.
bool IsInterface(const std::string& s) {
  // Linux interface names hold at most 15 characters. The '+' allowed below is iptables' wildcard
  // at the end of a name.
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
                 c == '+';
    if (!plain) return false;
  }
  return true;
}

// A chain name that needs no quoting.
bool IsChain(const std::string& s) {
  // A leading '-' or '!' would read as an option or a negation.
  if (s.empty() || s.size() > 28 || s[0] == '-' || s[0] == '!') return false;
  for (char c : s) {
    // Bytes above 0x7f are refused whether char is signed or not: they compare either below ' ' or
    // above '~'.
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c > '~') {
      return false;
    }
  }
  return true;
}

// A string option value as iptables-save prints it: bare when it holds only
// letters, digits, '_' and '-', else between double quotes with '"', '\'
// and '\'' escaped by a backslash.
std::string SavedString(const std::string& value) {
  // An empty value counts as not bare, so it prints as a pair of quotes instead of vanishing from
  // the line.
  bool bare = !value.empty();
  for (char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) bare = false;
  }
  if (bare) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// "-d ! X" is the old way of writing "! -d X": the executor moves such a
// negation in front of its option before applying the line.
void MoveNegations(Words* words) {
  Words& w = *words;
  auto is_option = [](const std::string& s) {
    return s.size() >= 2 && s[0] == '-';
  };
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "!" && is_option(w[i - 1]) && !is_option(w[i + 1]) &&
        w[i + 1] != "!") {
      std::swap(w[i - 1], w[i]);
    }
  }
}

// One match of the rule, with the values of its options as iptables-save
// prints them.
struct Match {
  std::string name;  // tcp, udp, multiport, iprange, time, mac, mark
  // tcp, udp
  std::optional<std::string> sport, dport;
  // multiport: the option as printed and its list
  std::optional<std::pair<std::string, std::string>> ports;
  // iprange
  std::optional<std::string> src_range, dst_range;
  // time: seconds of the day, weekday bits (1 = Monday ... 7 = Sunday)
  std::optional<uint32_t> timestart, timestop;
  // Bit 0 stays unused, so a full week is 0xfe.
  std::optional<uint32_t> weekdays;
  // Three states: without a value no zone was named, and RenderMatch then decides by whether the
  // line was queued or printed.
  std::optional<bool> local_time;  // --kerneltz/--localtz or --utc given
  bool datestop = false;           // the default --datestop given
  // mac, mark
  std::optional<std::string> mac, mark;
};

// A match option's match: the name of the match that owns the option.
const char* OwnerOf(const std::string& option) {
  // "port" is not the name of a match: MatchOption resolves it to the tcp or udp match of the
  // rule. The other owners are match names as AddMatch knows them.
  static const std::pair<const char*, const char*> kOwners[] = {
      {"--sport", "port"},        {"--source-port", "port"},
      {"--dport", "port"},        {"--destination-port", "port"},
      {"--sports", "multiport"},  {"--source-ports", "multiport"},
      {"--dports", "multiport"},  {"--destination-ports", "multiport"},
      {"--ports", "multiport"},   {"--src-range", "iprange"},
      {"--dst-range", "iprange"}, {"--timestart", "time"},
      {"--timestop", "time"},     {"--weekdays", "time"},
      {"--days", "time"},         {"--kerneltz", "time"},
      {"--localtz", "time"},      {"--utc", "time"},
      {"--datestop", "time"},     {"--mac-source", "mac"},
      {"--mark", "mark"},
  };
  for (const auto& [name, owner] : kOwners) {
    if (option == name) return owner;
  }
  return nullptr;
}

// A time of day "H:MM[:SS]" in seconds.
std::optional<uint32_t> TimeOfDay(const std::string& s) {
  std::vector<std::string> parts = SplitAt(s, ':');
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  const uint32_t limits[] = {23, 59, 59};
  uint32_t seconds = 0;
  // Runs three rounds even for "H:MM", so that missing seconds count as 0 and the scale stays
  // right: "8:30" gives 8, then 510, then 30600.
  for (size_t i = 0; i < 3; ++i) {
    uint32_t value = 0;
    if (i < parts.size()) {
      const std::string& p = parts[i];
      if (!IsDigits(p) || p.size() > 2) return std::nullopt;
      value = static_cast<uint32_t>(std::stoul(p));
      if (value > limits[i]) return std::nullopt;
    }
    seconds = seconds * 60 + value;
  }
  return seconds;
}

// The inverse of TimeOfDay, with two digits in each place: 30600 prints as "08:30:00".
std::string FormatTimeOfDay(uint32_t seconds) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return text;
}

// The index is both the day's number and its bit; the empty entry 0 only shifts Monday to 1.
const char* const kWeekdays[] = {"",    "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat", "Sun"};
const uint32_t kAllWeekdays = 0xfe;

// "Mon,Tue" or "1,2": weekday bits, each day given once.
std::optional<uint32_t> Weekdays(const std::string& s) {
  uint32_t bits = 0;
  for (const std::string& day : SplitAt(s, ',')) {
    uint32_t bit = 0;
    for (uint32_t d = 1; d <= 7; ++d) {
      // Names and numbers may be mixed: "Mon,3" gives bits 1 and 3, which is 0x0a.
      if (day == kWeekdays[d] || day == std::to_string(d)) bit = 1u << d;
    }
    // An empty item matches no day, so empty text and a trailing comma are refused. "Mon,1" is
    // refused too, since both spellings set the same bit.
    if (bit == 0 || (bits & bit) != 0) return std::nullopt;
    bits |= bit;
  }
  return bits;
}

// A port of the tcp or udp match: a number or a service name.
std::optional<uint32_t> Port(const std::string& s, const std::string& protocol,
                             const PortLookup& ports) {
  // Text made of digits is never looked up as a service name, so "080" is refused for its leading
  // zero.
  if (IsDigits(s)) return Decimal(s, 65535);
  if (s.empty()) return std::nullopt;
  std::optional<int> port = ports(s, protocol);
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<uint32_t>(*port);
}

// --sport/--dport of the tcp and udp matches: "P" or "P:Q", printed "P"
// when both ends are the same.
std::optional<std::string> PortRange(const std::string& s,
                                     const std::string& protocol,
                                     const PortLookup& ports) {
  std::vector<std::string> ends = SplitAt(s, ':');
  if (ends.size() > 2) return std::nullopt;
  std::optional<uint32_t> from = Port(ends[0], protocol, ports);
  std::optional<uint32_t> to = Port(ends.back(), protocol, ports);
  // An open end such as ":1024" has no canonical form, because Port refuses the empty part.
  // Descending ranges are refused as well.
  if (!from || !to || *from > *to) return std::nullopt;
  if (*from == *to) return std::to_string(*from);
  return std::to_string(*from) + ":" + std::to_string(*to);
}

// The list of the multiport match: ports and ranges "P:Q" joined by ','.
std::optional<std::string> PortList(const std::string& s,
                                    const std::string& protocol,
                                    const PortLookup& ports) {
  std::string list;
  // The multiport match has room for 15 ports, and a range takes two of them: "22,80:90" uses
  // three.
  size_t slots = 0;
  for (const std::string& item : SplitAt(s, ',')) {
    std::vector<std::string> ends = SplitAt(item, ':');
    if (ends.size() > 2) return std::nullopt;
    std::string printed;
    uint32_t previous = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      std::optional<uint32_t> port = Port(ends[i], protocol, ports);
      // The second end must be strictly greater, so "80:80" is refused here, while PortRange
      // shortens it to "80".
      if (!port || (i == 1 && *port <= previous)) return std::nullopt;
      previous = *port;
      if (i > 0) printed.push_back(':');
      printed.append(std::to_string(*port));
    }
    slots += ends.size();
    if (!list.empty()) list.push_back(',');
    list.append(printed);
  }
  if (slots > 15) return std::nullopt;
  return list;
}

// A MAC address of six two-digit hex groups, printed in lower case.
std::optional<std::string> Mac(const std::string& s) {
  // Six groups of two digits and five colons make 17 characters; the colons stand at positions 2,
  // 5, 8, 11 and 14, where i % 3 is 2.
  if (s.size() != 17) return std::nullopt;
  std::string lower;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else if (!IsHexDigit(c)) {
      return std::nullopt;
    }
    lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a')
                                         : c);
  }
  return lower;
}

// "V" or "V/M" of marks: the value and the mask (0xffffffff when not given).
std::optional<std::pair<uint32_t, uint32_t>> MarkAndMask(const std::string& s) {
  size_t slash = s.find('/');
  std::optional<uint32_t> value = MarkNumber(s.substr(0, slash));
  if (!value) return std::nullopt;
  uint32_t mask = 0xffffffffu;
  if (slash != std::string::npos) {
    std::optional<uint32_t> m = MarkNumber(s.substr(slash + 1));
    if (!m) return std::nullopt;
    mask = *m;
  }
  return std::make_pair(*value, mask);
}

// A traffic class "MAJOR:MINOR" (hex), printed with four digits each.
std::optional<std::string> TrafficClass(const std::string& s) {
  std::vector<std::string> parts = SplitAt(s, ':');
  if (parts.size() != 2) return std::nullopt;
  std::string printed;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 4) return std::nullopt;
    // Pads with zeros in front: "1:a" prints as "0001:000a".
    std::string digits(4 - p.size(), '0');
    for (char c : p) {
      if (!IsHexDigit(c)) return std::nullopt;
      digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a')
                                            : c);
    }
    // Empty only before the first group, since each group adds four digits.
    if (!printed.empty()) printed.push_back(':');
    printed.append(digits);
  }
  return printed;
}

// A syslog level of the LOG target, by number or by name.
std::optional<uint32_t> LogLevel(const std::string& s) {
  static const std::pair<const char*, uint32_t> kLevels[] = {
      {"emerg", 0},   {"panic", 0},  {"alert", 1}, {"crit", 2},  {"error", 3},
      {"warning", 4}, {"notice", 5}, {"info", 6},  {"debug", 7},
  };
  // Numbers and names meet in the same value, so "warning" and "4" give the same text later.
  if (IsDigits(s)) return Decimal(s, 7);
  for (const auto& [name, level] : kLevels) {
    if (s == name) return level;
  }
  return std::nullopt;
}

// Whether `name` is a target of the kernel's (by convention all capitals)
// rather than a chain.
bool LooksLikeExtension(const std::string& name) {
  // True for any name without a lower-case letter, digits and punctuation included. Target relies
  // on it to refuse a kernel target it has no branch for, instead of printing it as a chain; a
  // user chain written all in capitals therefore has no canonical text either.
  for (char c : name) {
    if (c >= 'a' && c <= 'z') return false;
  }
  return true;
}

// The target and its options, " -j TARGET ..." as printed; nullopt when
// the target or one of its options is not known.
std::optional<std::string> Target(const Words& w, size_t begin) {
  // The caller must make sure that begin is a valid index; Render does so by testing that a word
  // follows -j.
  const std::string& name = w[begin];
  const size_t n = w.size();
  std::string out = " -j " + name;
  size_t i = begin + 1;
  auto value = [&](size_t at) -> const std::string* {
    return at + 1 < n ? &w[at + 1] : nullptr;
  };
  if (name == "ACCEPT" || name == "DROP" || name == "RETURN") {
    // Words after the target are refused here, so rule options must stand before -j.
    if (i != n) return std::nullopt;
    return out;
  }
  if (name == "REJECT") {
    static const char* const kWith[] = {
        "icmp-net-unreachable",  "icmp-host-unreachable",
        "icmp-port-unreachable", "icmp-proto-unreachable",
        "icmp-net-prohibited",   "icmp-host-prohibited",
        "icmp-admin-prohibited", "tcp-reset"};
    // The default is printed even when the line does not name it, so "-j REJECT" and the
    // spelled-out form give the same text.
    std::string with = "icmp-port-unreachable";
    if (i < n) {
      // Exactly one option with its value may follow; further words are refused.
      if (w[i] != "--reject-with" || !value(i) || i + 2 != n) {
        return std::nullopt;
      }
      with.clear();
      for (const char* known : kWith) {
        if (*value(i) == known) with = known;
      }
      if (with.empty()) return std::nullopt;
    }
    return out + " --reject-with " + with;
  }
  if (name == "LOG") {
    static const char* const kFlags[] = {
        "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options",
        "--log-uid", "--log-macdecode"};
    std::optional<std::string> prefix;
    std::optional<uint32_t> level;
    bool flags[5] = {false, false, false, false, false};
    for (; i < n; ++i) {
      // A second --log-prefix fails the last test, finds no entry among the flags below and is
      // refused. The same holds for --log-level.
      if (w[i] == "--log-prefix" && value(i) && !prefix) {
        // value(i++) reads the word after the option and leaves i on that word; the loop's own ++i
        // then steps past it.
        prefix = *value(i++);
        if (prefix->size() > 29 || prefix->empty()) return std::nullopt;
        continue;
      }
      if (w[i] == "--log-level" && value(i) && !level) {
        level = LogLevel(*value(i++));
        if (!level) return std::nullopt;
        continue;
      }
      bool known = false;
      for (size_t f = 0; f < 5; ++f) {
        // A flag given twice leaves known false, which refuses the line.
        if (w[i] == kFlags[f] && !flags[f]) flags[f] = known = true;
      }
      if (!known) return std::nullopt;
    }
    if (prefix) out += " --log-prefix " + SavedString(*prefix);
    // Level 4, warning, is the default of LOG and is left out, so naming it or not gives the same
    // text.
    if (level && *level != 4) out += " --log-level " + std::to_string(*level);
    // Flags come out in the order of kFlags, whatever order the line had.
    for (size_t f = 0; f < 5; ++f) {
      if (flags[f]) out += std::string(" ") + kFlags[f];
    }
    return out;
  }
  if (name == "MARK") {
    if (i + 2 != n || (w[i] != "--set-mark" && w[i] != "--set-xmark")) {
      return std::nullopt;
    }
    auto mark = MarkAndMask(w[i + 1]);
    if (!mark) return std::nullopt;
    // --set-mark clears the mask bits and ORs the value in, --set-xmark clears them and XORs.
    // Adding the value's bits to the mask makes both the same: "--set-mark 0x1/0x2" becomes
    // "--set-xmark 0x1/0x3".
    uint32_t mask =
        w[i] == "--set-mark" ? mark->first | mark->second : mark->second;
    return out + " --set-xmark " + Hex(mark->first) + "/" + Hex(mask);
  }
  if (name == "CLASSIFY") {
    if (i + 2 != n || w[i] != "--set-class") return std::nullopt;
    std::optional<std::string> cls = TrafficClass(w[i + 1]);
    if (!cls) return std::nullopt;
    return out + " --set-class " + *cls;
  }
  // A user chain: no options.
  if (i != n || !IsChain(name) || LooksLikeExtension(name)) {
    return std::nullopt;
  }
  return out;
}

// The rule's options (the words after the chain) as iptables-save prints
// them; `written`: a line as queued, which the executor rewrites.
class Spec {
 public:
  Spec(const PortLookup& ports, bool written)
      : ports_(ports), written_(written) {}

  // Walks the words once, filling the fields, and leaves the printing to Finish, because the
  // printed order differs from the written one. The fields are never reset, so a Spec object
  // serves for one rule only. The first word that is not understood ends the walk with nullopt.
  std::optional<std::string> Render(Words w) {
    MoveNegations(&w);
    std::optional<std::string> target;
    bool negate = false;
    for (size_t i = 0; i < w.size(); ++i) {
      const std::string& word = w[i];
      const std::string* next = i + 1 < w.size() ? &w[i + 1] : nullptr;
      if (word == "!") {
        // A second '!' before any option is refused instead of cancelling the first.
        if (negate) return std::nullopt;
        negate = true;
        continue;
      }
      if (word == "-j" || word == "--jump") {
        if (negate || !next) return std::nullopt;
        target = Target(w, i + 1);
        if (!target) return std::nullopt;
        // Target has judged all words up to the end of the line, so none are left to walk.
        break;
      }
      Base* base = BaseOf(word);
      if (base != nullptr) {
        // A repeated option is refused, not overwritten: "-s A -s B" has no canonical text.
        if (base->given || !next) return std::nullopt;
        *base = {true, negate, *next};
        // A '!' counts for one option only; the ++i below skips that option's value.
        negate = false;
        ++i;
        continue;
      }
      if (negate) return std::nullopt;  // negated match options: not known
      if (word == "-m" || word == "--match") {
        if (!next || !AddMatch(*next)) return std::nullopt;
        ++i;
        continue;
      }
      size_t used = 0;
      if (!MatchOption(word, next, &used)) return std::nullopt;
      // Skips the option's value, if it took one.
      i += used;
    }
    // Reached with a '!' that no option followed.
    if (negate) return std::nullopt;
    // A rule without a target is valid and simply prints no "-j" part.
    return Finish(target.value_or(""));
  }

 private:
  struct Base {
    bool given = false;
    bool negated = false;
    std::string value;
  };

  Base* BaseOf(const std::string& word) {
    if (word == "-s" || word == "--source") return &src_;
    if (word == "-d" || word == "--destination") return &dst_;
    if (word == "-i" || word == "--in-interface") return &in_;
    if (word == "-o" || word == "--out-interface") return &out_;
    if (word == "-p" || word == "--protocol") return &proto_;
    return nullptr;
  }

  // The pointer leads into matches_ and is invalid once AddMatch appends another match, so look it
  // up again after adding.
  Match* Find(const std::string& name) {
    for (Match& m : matches_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  // Each match may be loaded once, and tcp and udp exclude each other. The order of loading is
  // kept, because Finish prints the matches in that order; the same matches in another order thus
  // give another text.
  bool AddMatch(const std::string& name) {
    static const char* const kKnown[] = {"tcp",  "udp", "multiport", "iprange",
                                         "time", "mac", "mark"};
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known || Find(name) != nullptr) return false;
    if ((name == "tcp" || name == "udp") &&
        (Find("tcp") != nullptr || Find("udp") != nullptr)) {
      return false;
    }
    matches_.push_back(Match{});
    matches_.back().name = name;
    // Later options are checked against this name: --days is accepted only while the time match is
    // current.
    current_ = name;
    return true;
  }

  // The protocol the rule matches, when it names one (not negated).
  std::string Protocol() const {
    return proto_.given && !proto_.negated ? proto_.value : "";
  }

  // Option `word` of a match (its value *next, if it takes one); *used: how
  // many words after `word` it took.
  bool MatchOption(const std::string& word, const std::string* next,
                   size_t* used) {
    const char* owner = OwnerOf(word);
    if (owner == nullptr) return false;
    const std::string own = owner;
    Match* m = nullptr;
    if (own == "port") {
      // At most one of the two can be loaded, as AddMatch ensures.
      m = Find("tcp") != nullptr ? Find("tcp") : Find("udp");
      if (m == nullptr) {
        // The protocol's match, loaded where its first option stands;
        // with a multiport match loaded the option would be read as an
        // abbreviation of its own.
        std::string p = Protocol();
        // The protocol must already have been read: "--dport 80 -p tcp" is refused because
        // Protocol() is still empty when --dport comes.
        if ((p != "tcp" && p != "udp") || Find("multiport") != nullptr) {
          return false;
        }
        // AddMatch makes the new match current, but a match loaded implicitly must not take over:
        // in "-p tcp -m time --dport 80 --days Mon" the --days still belongs to time.
        std::string before = current_;
        if (!AddMatch(p)) return false;
        current_ = before;
        m = &matches_.back();
      }
      // Refuses a port option whose match differs from the rule's protocol, for instance "-m tcp
      // --dport 80" without "-p tcp".
      if (m->name != Protocol()) return false;
    } else {
      m = Find(own);
      if (m == nullptr) return false;
    }
    bool takes_value =
        word != "--kerneltz" && word != "--localtz" && word != "--utc";
    if (takes_value && next == nullptr) return false;
    *used = takes_value ? 1 : 0;
    return SetOption(m, word, takes_value ? *next : "");
  }

  bool SetOption(Match* m, const std::string& word, const std::string& value) {
    auto set = [](std::optional<std::string>* field,
                  std::optional<std::string> v) {
      // Covers two refusals in one place: the option was given before, or its value did not parse.
      if (field->has_value() || !v) return false;
      *field = std::move(v);
      return true;
    };
    if (m->name == "tcp" || m->name == "udp") {
      // tcp reads names for tcp only, udp for any protocol.
      std::string lookup = m->name == "tcp" ? "tcp" : "";
      bool source = word == "--sport" || word == "--source-port";
      return set(source ? &m->sport : &m->dport,
                 PortRange(value, lookup, ports_));
    }
    if (m->name == "multiport") {
      // One port option for each multiport match, whichever of the three it is.
      if (m->ports) return false;
      std::optional<std::string> list = PortList(value, Protocol(), ports_);
      if (!list) return false;
      // The long names become the short ones; whatever is neither --ports nor a source option can
      // only be a destination option here.
      std::string option = word == "--ports" ? "--ports"
                           : word == "--sports" || word == "--source-ports"
                               ? "--sports"
                               : "--dports";
      m->ports = std::make_pair(option, *list);
      return true;
    }
    if (m->name == "iprange") {
      return set(word == "--src-range" ? &m->src_range : &m->dst_range,
                 Range(value));
    }
    if (m->name == "mac") return set(&m->mac, Mac(value));
    if (m->name == "mark") {
      auto mark = MarkAndMask(value);
      if (!mark) return false;
      std::string printed = Hex(mark->first);
      // A full mask is left out, so "5" and "0x5/0xffffffff" both print as "0x5".
      if (mark->second != 0xffffffffu) printed += "/" + Hex(mark->second);
      return set(&m->mark, printed);
    }
    // time
    if (word == "--timestart" || word == "--timestop") {
      std::optional<uint32_t>& field =
          word == "--timestart" ? m->timestart : m->timestop;
      if (field) return false;
      field = TimeOfDay(value);
      return field.has_value();
    }
    if (word == "--weekdays" || word == "--days") {
      // The executor turns --days into --weekdays inside the time match's
      // own options only; iptables knows --weekdays alone.
      if (word == "--days" && (!written_ || current_ != "time")) return false;
      if (m->weekdays) return false;
      m->weekdays = Weekdays(value);
      return m->weekdays.has_value();
    }
    if (word == "--datestop") {
      // Only this one date is accepted, since RenderMatch prints it for every time match; another
      // date would be lost in the text.
      if (m->datestop || value != "2038-01-19T03:14:07") return false;
      m->datestop = true;
      return true;
    }
    bool local = word != "--utc";
    // Naming the same zone twice does no harm, and --kerneltz and --localtz count as the same.
    // Together with --utc they contradict each other and are refused.
    if (m->local_time && *m->local_time != local) return false;
    m->local_time = local;
    return true;
  }

  std::optional<std::string> RenderMatch(const Match& m) const {
    std::string out = " -m " + m.name;
    if (m.name == "tcp" || m.name == "udp") {
      // A match loaded without any option of its own has no canonical text.
      if (!m.sport && !m.dport) return std::nullopt;
      if (m.sport) out += " --sport " + *m.sport;
      if (m.dport) out += " --dport " + *m.dport;
      return out;
    }
    if (m.name == "multiport") {
      if (!m.ports) return std::nullopt;
      std::string p = Protocol();
      // Tested only now, when all words have been read, because -p may stand after the multiport
      // match.
      if (p != "tcp" && p != "udp") return std::nullopt;
      return out + " " + m.ports->first + " " + m.ports->second;
    }
    if (m.name == "iprange") {
      if (!m.src_range && !m.dst_range) return std::nullopt;
      if (m.src_range) out += " --src-range " + *m.src_range;
      if (m.dst_range) out += " --dst-range " + *m.dst_range;
      return out;
    }
    if (m.name == "mac") {
      if (!m.mac) return std::nullopt;
      return out + " --mac-source " + *m.mac;
    }
    if (m.name == "mark") {
      if (!m.mark) return std::nullopt;
      return out + " --mark " + *m.mark;
    }
    // time
    uint32_t start = m.timestart.value_or(0);
    // 86399 is 23:59:59. A window over the whole day is not printed; with one end given, both are:
    // "--timestart 8:00" prints "--timestart 08:00:00 --timestop 23:59:59".
    uint32_t stop = m.timestop.value_or(86399);
    if (start != 0 || stop != 86399) {
      out += " --timestart " + FormatTimeOfDay(start) + " --timestop " +
             FormatTimeOfDay(stop);
    }
    uint32_t days = m.weekdays.value_or(kAllWeekdays);
    // All seven days mean the same as no day option and are left out.
    if (days != kAllWeekdays) {
      std::string list;
      // Going through the bits in order sorts the days: "Wed,Mon" prints as "Mon,Wed".
      for (uint32_t d = 1; d <= 7; ++d) {
        if ((days & (1u << d)) == 0) continue;
        if (!list.empty()) list.push_back(',');
        list.append(kWeekdays[d]);
      }
      out += " --weekdays " + list;
    }
    // Printed whether or not the line gave it, so both spellings end up equal.
    out += " --datestop 2038-01-19T03:14:07";
    // A line as queued without a zone follows the kernel's clock: the
    // executor adds --kerneltz to it.
    if (m.local_time.value_or(written_)) out += " --kerneltz";
    return out;
  }

  std::optional<std::string> Finish(const std::string& target) const {
    std::string out;
    // This order is fixed, so "-p tcp -s A" and "-s A -p tcp" give the same text.
    const std::pair<const char*, const Base*> bases[] = {{"-s", &src_},
                                                         {"-d", &dst_},
                                                         {"-i", &in_},
                                                         {"-o", &out_},
                                                         {"-p", &proto_}};
    for (const auto& [option, base] : bases) {
      if (!base->given) continue;
      std::optional<std::string> value;
      if (base == &src_ || base == &dst_) {
        value = Network(base->value);
      } else if (base == &proto_) {
        // Protocols are known by these names only; a number such as "6" leaves value empty and
        // refuses the rule.
        if (base->value == "tcp" || base->value == "udp" ||
            base->value == "icmp") {
          value = base->value;
        }
      } else if (IsInterface(base->value)) {
        value = base->value;
      }
      if (!value) return std::nullopt;
      out += std::string(base->negated ? " ! " : " ") + option + " " + *value;
    }
    for (const Match& m : matches_) {
      std::optional<std::string> printed = RenderMatch(m);
      if (!printed) return std::nullopt;
      out += *printed;
    }
    return out + target;
  }

  // Held by reference: the lookup must outlive this object.
  const PortLookup& ports_;
  bool written_;
  Base src_, dst_, in_, out_, proto_;
  std::vector<Match> matches_;
  std::string current_;  // the match whose options follow (the last -m)
};

bool IsPlainTableName(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Takes the first table option ("-t T", "-tT", "--table T", "--table=T")
// out of `words` into *table, as the executor does. False on a bad one.
bool TakeTable(Words* words, std::string* table) {
  Words& w = *words;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    // Ensures that word[1] exists for the "-tT" test below.
    if (word.size() < 2 || word[0] != '-') continue;
    std::string name;
    size_t count = 1;
    if (word == "-t" || word == "--table") {
      if (i + 1 >= w.size()) return false;
      name = w[i + 1];
      count = 2;
    } else if (word.rfind("--table=", 0) == 0) {
      name = word.substr(8);
    } else if (word[1] == 't') {
      name = word.substr(2);
    } else {
      continue;
    }
    if (!IsPlainTableName(name)) return false;
    *table = name;
    // word refers into w, so it must not be read after this erase; name is a copy and stays valid.
    w.erase(w.begin() + static_cast<std::ptrdiff_t>(i),
            w.begin() + static_cast<std::ptrdiff_t>(i + count));
    return true;
  }
  // No table option is not an error: *table keeps the value the caller put there.
  return true;
}

}  // namespace

// Looks the name up in the system's services database. An empty protocol is passed as null, which
// lets getservbyname_r match any protocol.
std::optional<int> ServicesPortLookup(const std::string& name,
                                      const std::string& protocol) {
  std::vector<char> buffer(1024);
  while (true) {
    servent entry;
    servent* found = nullptr;
    int error = getservbyname_r(name.c_str(),
                                protocol.empty() ? nullptr : protocol.c_str(),
                                &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small for the entry. It doubles from 1024 bytes up to 1 MiB,
    // and an entry that does not fit even then counts as not found.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    // s_port is in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
}

std::optional<CanonicalRule> Canonical(std::string_view line,
                                       const PortLookup& ports) {
  SplitResult split = SplitWords(std::string(line));
  if (!split.ok || split.words.empty()) return std::nullopt;
  Words& w = split.words;
  CanonicalRule rule;
  rule.table = "filter";
  // The first word tells the two forms apart: a queued line starts with "iptables", a printed one
  // with "-A". A printed line names no table, so its rule keeps "filter".
  bool written = w[0] == "iptables";
  if (written) {
    // Afterwards the command is w[0] and the chain w[1] in both forms, provided the table option
    // is gone too.
    w.erase(w.begin());
    if (!TakeTable(&w, &rule.table)) return std::nullopt;
  }
  if (w.size() < 2) return std::nullopt;
  const std::string& command = w[0];
  bool append = command == "-A" || (written && command == "--append");
  // Inserts and deletes occur only in queued lines; a printed line must be an append.
  bool insert = written && (command == "-I" || command == "--insert");
  bool remove = written && (command == "-D" || command == "--delete");
  if (!append && !insert && !remove) return std::nullopt;
  rule.chain = w[1];
  if (!IsChain(rule.chain)) return std::nullopt;
  size_t spec = 2;
  // The position of an insert is skipped and does not enter the text, which tells what the rule is
  // and not where it stands.
  if (spec < w.size() && IsDigits(w[spec])) {
    if (!insert) return std::nullopt;  // a delete by number, or no rule
    ++spec;
  }
  Words words(w.begin() + static_cast<std::ptrdiff_t>(spec), w.end());
  std::optional<std::string> text = Spec(ports, written).Render(words);
  if (!text) return std::nullopt;
  // Inserts and deletes get "-A" as well, so the text of a delete equals that of the rule it
  // removes.
  rule.text = "-A " + rule.chain + *text;
  return rule;
}

void RuleMultiset::Add(const std::string& text) { ++counts_[text]; }

// Takes out one copy and tells whether there was one. An entry that falls to zero stays in the
// map, so the zero test is needed to keep the count from wrapping below zero.
bool RuleMultiset::Take(const std::string& text) {
  auto it = counts_.find(text);
  if (it == counts_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

// Uses find because operator[] would insert an entry, which a const method cannot do.
size_t RuleMultiset::Count(const std::string& text) const {
  auto it = counts_.find(text);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace txlines
