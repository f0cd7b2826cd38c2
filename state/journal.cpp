/*
 * Turns a Journal into text and back, and refuses one whose lines its subject could not have
 * written. ReadJournalFile goes the whole way in: ReadStateFile, ParseJournal, then
 * CheckJournalLines with the kind taken from the file name, which puts each line to WhyForeign.
 * ParseJournal alone checks only the form, so a caller that uses it directly must call
 * CheckJournalLines before acting on the lines. The way out, FormatJournal and
 * WriteFileAtomically, checks no line.
 */
#include "state/journal.h"

#include <cstdlib>

#include "lines/inverse.h"
#include "lines/line_split.h"
#include "state/atomic_file.h"
#include "state/mac_key.h"

namespace txstate {

namespace {

// Kind, table and chain must all match within one row, so a right chain in the wrong table is
// refused.
struct ChainOfKind {
  JournalKind kind;
  const char* table;
  const char* chain;
};
const ChainOfKind kChains[] = {
    {JournalKind::kUser, "filter", "useraccess"},
    {JournalKind::kUser, "filter", "proxyinput"},
    {JournalKind::kUser, "mangle", "authmangle"},
    {JournalKind::kStatic, "filter", "fwdpolicy"},
    {JournalKind::kMarks, "mangle", "qosup"},
    {JournalKind::kMarks, "mangle", "qosdn"},
};

// Why `line` is not one a journal of `kind` (of `j`) may hold, or "".
std::string WhyForeign(const std::string& line, JournalKind kind,
                       const Journal& j) {
  txlines::SplitResult split = txlines::SplitWords(line);
  if (!split.ok || split.words.empty() || split.words[0] != "iptables") {
    return "not an iptables line";
  }
  txlines::Command command = txlines::FindCommand(split);
  if (command.action != txlines::Action::kAppend &&
      command.action != txlines::Action::kInsert) {
    return "adds no rule";
  }
  const std::vector<std::string>& w = split.words;
  if (command.index + 1 >= w.size()) return "names no chain";
  const std::string& chain = w[command.index + 1];
  // iptables works on the filter table when no -t is given, so "-A authmangle" without "-t mangle"
  // counts as filter and matches no row.
  std::string table = "filter";
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "-t" || w[i] == "--table") table = w[i + 1];
  }
  bool chain_ok = false;
  for (const ChainOfKind& c : kChains) {
    chain_ok =
        chain_ok || (c.kind == kind && chain == c.chain && table == c.table);
  }
  if (!chain_ok) return "not a chain of this journal";
  // Static and marks lines are bound by chain and table only; sources matter for user journals.
  if (kind != JournalKind::kUser) return "";
  const std::optional<std::string> own_mac = NormalisedMac(j.mac);
  int sources = 0;
  // Starting at 1 and stopping one word short of the end keeps both w[i - 1] and w[i + 1] in
  // range.
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    const std::string& option = w[i];
    const std::string& value = w[i + 1];
    const bool address_match =
        option == "-s" || option == "--source" || option == "--src-range";
    const bool mac_match = option == "--mac-source";
    if (!address_match && !mac_match) continue;
    // The "!" may stand before the option (! -s X) or before its value (-s ! X); either way the
    // rule would hit everyone but the subject.
    if (w[i - 1] == "!" || value == "!") return "a negated source";
    if (address_match && (j.address.empty() || value != j.address)) {
      return "another source than the journal's address";
    }
    // Without the !own_mac test, a malformed value and a journal without a usable MAC would both
    // be nullopt and compare equal.
    if (mac_match && (!own_mac || NormalisedMac(value) != own_mac)) {
      return "another source than the journal's MAC";
    }
    ++sources;
  }
  // A rule without a source match would apply to traffic from any host, so at least one is
  // required.
  if (sources == 0) return "no source of the journal's own";
  return "";
}

Status Malformed(const std::string& path, const std::string& what) {
  return Status::Error(path + " is not a journal of this system (" + what +
                       "); check the rules it lists and remove it");
}

}  // namespace

JournalKind JournalKindOfName(std::string_view name) {
  if (name == kStaticJournal) return JournalKind::kStatic;
  if (name == kMarksJournal) return JournalKind::kMarks;
  // Any other name falls to the user kind, the one that also demands a source in each line.
  return JournalKind::kUser;
}

std::string UserKey(const std::string& address, const std::string& mac) {
  // An address of "-t" counts as none, just like an empty one, and the key is then made from the
  // MAC.
  if (!address.empty() && address != "-t") return address;
  return "mac-" + NormalisedMac(mac).value_or(mac);
}

std::string UserJournalName(std::string_view name, std::string_view key) {
  return "user_" + EncodeStateName(name) + "_" + EncodeStateName(key);
}

std::string EscapeJournalText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // As unsigned char, bytes from 0x80 up stay out of the c < 0x20 branch, so UTF-8 text passes
  // unchanged.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // The byte 0x1b becomes "\x1b": 0x1b >> 4 is 1, and 0x1b & 15 is 11, which is 'b'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> UnescapeJournalText(std::string_view text) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    const char c = text[i];
    if (c == '\\') {
      out.push_back('\\');
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'x') {
      // i is at the 'x', and both digits must lie inside the text. "\x1" has size 3, so 1 + 2 >= 3
      // and it is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string FormatJournal(const Journal& j) {
  // The header is format 2 whatever j.format says, so a format 1 journal changes format when it is
  // rewritten.
  std::string text = std::string(kJournalHeader) + "\n";
  text += "boot " + EscapeJournalText(j.boot) + "\n";
  text += std::string("state ") + (j.confirmed ? "confirmed" : "unconfirmed") +
          "\n";
  text += "since " + std::to_string(j.since) + "\n";
  text += "layout " + EscapeJournalText(j.layout) + "\n";
  if (!j.user.empty() || !j.address.empty()) {
    text += "user " + EscapeJournalText(j.user) + "\n";
    text += "address " + EscapeJournalText(j.address) + "\n";
    text += "mac " + EscapeJournalText(j.mac) + "\n";
  }
  for (size_t i = 0; i < j.lines.size(); ++i) {
    text += "line " + EscapeJournalText(j.lines[i]) + "\n";
    // origins may be shorter than lines: a missing origin is left out like an empty one, and
    // ParseJournal gives "" for both.
    if (i < j.origins.size() && !j.origins[i].empty()) {
      text += "origin " + EscapeJournalText(j.origins[i]) + "\n";
    }
  }
  return text;
}

StatusOr<Journal> ParseJournal(std::string_view text, const std::string& path) {
  Journal j;
  size_t pos = 0;
  size_t number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // If the last line has no line feed, pos ends one past the size and the loop stops.
    pos = end + 1;
    ++number;
    if (number == 1) {
      // The two known headers are tested before the stem, which is a prefix of both and would
      // report them as newer.
      if (line == kJournalHeader1) {
        j.format = 1;
      } else if (line == kJournalHeader) {
        j.format = 2;
      } else if (line.rfind(kJournalHeaderStem, 0) == 0) {
        // sizeof counts the closing NUL, so the - 1 leaves what follows the stem: "3" for
        // "sysrulesloader journal 3".
        return Status::Error(
            path + " is a journal of format " +
            std::string(line.substr(sizeof kJournalHeaderStem - 1)) +
            ", newer than this plug-in reads (1 and 2): run the newer "
            "plug-in, or take its rules out with txhost purge and remove it");
      } else {
        return Malformed(path, "no journal header");
      }
      continue;
    }
    if (line.empty()) continue;
    // Only the first blank separates, so values may hold blanks; a line without one is all key
    // with an empty value.
    const size_t blank = line.find(' ');
    const std::string_view key = line.substr(0, blank);
    const std::optional<std::string> value = UnescapeJournalText(
        blank == std::string_view::npos ? std::string_view()
                                        : line.substr(blank + 1));
    // Tested before the key is looked at, so a bad escape fails even under a key that would be
    // skipped.
    if (!value) {
      return Malformed(path,
                       "a malformed value in line " + std::to_string(number));
    }
    if (key == "boot") {
      j.boot = *value;
    } else if (key == "user") {
      j.user = *value;
    } else if (key == "address") {
      j.address = *value;
    } else if (key == "mac") {
      j.mac = *value;
    } else if (key == "line") {
      j.lines.push_back(*value);
      // Each line gets its origin slot at once, so origins.back() below belongs to the latest
      // line.
      j.origins.emplace_back();
    } else if (j.format == 1) {
      return Malformed(path,
                       "an unknown key in line " + std::to_string(number));
    } else if (key == "state") {
      if (*value != "confirmed" && *value != "unconfirmed") {
        return Malformed(path, "state " + *value);
      }
      j.confirmed = *value == "confirmed";
    } else if (key == "since") {
      char* rest = nullptr;
      j.since = std::strtoll(value->c_str(), &rest, 10);
      // strtoll stops at the first character it cannot use: for "12x", rest points at 'x'. An
      // empty value leaves rest at the NUL, so it needs its own test.
      if (value->empty() || *rest != '\0') {
        return Malformed(path, "since " + *value);
      }
    } else if (key == "layout") {
      j.layout = *value;
    } else if (key == "origin") {
      if (j.lines.empty()) return Malformed(path, "an origin before any line");
      j.origins.back() = *value;
    }
    // Another key of a later format: skipped, never run.
  }
  if (number == 0) return Malformed(path, "empty");
  return j;
}

Status CheckJournalLines(const Journal& j, JournalKind kind,
                         const std::string& path) {
  for (const std::string& line : j.lines) {
    const std::string why = WhyForeign(line, kind, j);
    if (!why.empty()) {
      // The line is escaped again so that a line feed inside it cannot break up the message.
      return Status::Error(path +
                           " is not a journal of this system: it lists "
                           "a line this subject could not have written (" +
                           why + "): " + EscapeJournalText(line) +
                           "; check the rules it lists and remove it");
    }
  }
  return Status();
}

StatusOr<std::optional<Journal>> ReadJournalFile(const std::string& path) {
  StatusOr<std::optional<std::string>> text = ReadStateFile(path);
  if (!text.ok()) return text.status();
  // No file is a success without a value, so callers must test for that apart from failure.
  if (!text->has_value()) return std::optional<Journal>();
  StatusOr<Journal> journal = ParseJournal(**text, path);
  if (!journal.ok()) return journal.status();
  // The kind follows the file name alone, so renaming a journal changes which chains it may list.
  const size_t slash = path.rfind('/');
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  Status lines = CheckJournalLines(*journal, JournalKindOfName(name), path);
  if (!lines.ok()) return lines;
  return std::optional<Journal>(std::move(journal).value());
}

Status WriteJournalFile(const std::string& path, const Journal& j) {
  return WriteFileAtomically(path, FormatJournal(j));
}

Status RemoveJournalFile(const std::string& path) {
  return RemoveStateFile(path);
}

}  // namespace txstate
