/*
 * Decides whether one rule line of iptables-save matches the first packet of a new connection, and
 * hands back its target. ReadRule splits the line into words, groups them into pieces up to the
 * target, and has PieceMatch send each piece to the evaluator for its module. Answers have three
 * values: a piece holds, fails, or cannot be told. A failure outweighs a doubt and a doubt
 * outweighs a match, both among the options of a piece and among the pieces of a rule. Packet and
 * clock are only read, so the same input gives the same reading.
 */
#include "txhost/explain_rule.h"

#include <cstdlib>
#include <optional>

#include "lines/line_split.h"

namespace txexplain {

namespace {

// What one match says about the packet.
struct Said {
  // Starts as a match, so that a piece without options holds: a bare "-m tcp" accepts any tcp
  // packet.
  Outcome outcome = Outcome::kMatch;
  std::string reason;  // kCannot: why
};

Said Holds(bool holds) {
  return {holds ? Outcome::kMatch : Outcome::kNoMatch, ""};
}
Said Cannot(std::string reason) {
  return {Outcome::kCannot, std::move(reason)};
}

// A part of the rule: one base option ("-s X", with its "!") or one
// module with its options ("-m NAME ...").
struct Piece {
  std::string module;              // "" for a base option
  std::vector<std::string> words;  // without "-m NAME"
  // Puts the piece together again for the report, as in "-m tcp --dport 80". Words are joined with
  // single spaces, and quotes that the split removed are not put back.
  std::string Text() const {
    std::string text = module.empty() ? "" : "-m " + module;
    for (const std::string& w : words) {
      if (!text.empty()) text += ' ';
      text += w;
    }
    return text;
  }
};

// The number in `text` (decimal; with `base` 0 also 0x hex), at most `max`.
std::optional<long> Integer(std::string_view text, long max, int base = 10) {
  // The empty text must be refused here, because strtol would read it as 0 and stop at the
  // terminator like a good number. Twelve characters leave room for the longest values in use,
  // such as 0xffffffff.
  if (text.empty() || text.size() > 12) return std::nullopt;
  // strtol needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  long value = std::strtol(copy.c_str(), &end, base);
  // Stopping before the terminator means trailing text, so "80x" is refused rather than read as
  // 80.
  if (*end != '\0' || value < 0 || value > max) return std::nullopt;
  return value;
}

// Empty items are kept: "80," gives "80" and "", and an empty text gives one empty item. The
// readers of the items then refuse the empty one, instead of a stray separator passing unnoticed.
std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (true) {
    size_t end = text.find(sep, pos);
    items.emplace_back(text.substr(pos, end == std::string_view::npos
                                            ? std::string_view::npos
                                            : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return items;
}

// An interface name as iptables writes it ("eth+" any name with the
// prefix) against the packet's.
bool InterfaceIs(const std::string& pattern, const std::string& name) {
  // For "eth+" the first three characters are compared, so "eth0" and "eth" match and "et" does
  // not. A lone "+" compares nothing and matches every name, even the empty one.
  if (!pattern.empty() && pattern.back() == '+') {
    return name.compare(0, pattern.size() - 1, pattern, 0,
                        pattern.size() - 1) == 0;
  }
  return pattern == name;
}

// A port "N" or range "N:M" (either end may be left out) against `port`.
std::optional<bool> PortIn(const std::string& spec, int port) {
  size_t colon = spec.find(':');
  if (colon == std::string::npos) {
    std::optional<long> n = Integer(spec, 65535);
    if (!n) return std::nullopt;
    return port == *n;
  }
  // A missing end takes the limit of the port range: ":1023" is 0 to 1023 and "1024:" is 1024 to
  // 65535. Both ends are included, and a range whose low end is above its high end holds for no
  // port.
  std::optional<long> low = colon == 0 ? std::optional<long>(0)
                                       : Integer(spec.substr(0, colon), 65535);
  std::optional<long> high = colon + 1 == spec.size()
                                 ? std::optional<long>(65535)
                                 : Integer(spec.substr(colon + 1), 65535);
  if (!low || !high) return std::nullopt;
  return port >= *low && port <= *high;
}

Said PortMatch(const std::string& spec, const std::optional<int>& port,
               const char* which) {
  // A port that was not given leaves the match open instead of failing it, since the rule might
  // well apply. The first letter of `which` picks the option named in the hint, so callers must
  // pass "source" or "destination".
  if (!port) {
    return Cannot(std::string("the packet's ") + which +
                  " port is not known (give --" +
                  (which[0] == 's' ? "sport" : "dport") + ")");
  }
  std::optional<bool> in = PortIn(spec, *port);
  if (!in) return Cannot("unreadable port " + spec);
  return Holds(*in);
}

// An address range "A-B" (or a single "A") against `address`.
std::optional<bool> InRange(const std::string& range, uint32_t address) {
  // Without a dash the first substr takes the whole text, and the single address then serves as
  // both ends.
  size_t dash = range.find('-');
  std::optional<uint32_t> low = ParseAddress(range.substr(0, dash));
  std::optional<uint32_t> high =
      dash == std::string::npos ? low : ParseAddress(range.substr(dash + 1));
  if (!low || !high) return std::nullopt;
  // Addresses are in host byte order, so comparing them as numbers follows the dotted order. Both
  // ends belong to the range.
  return address >= *low && address <= *high;
}

// TCP flag names to bits; nullopt for an unknown name.
std::optional<unsigned> TcpFlags(const std::string& list) {
  // Bits are gathered with OR, so "SYN,ACK" gives 0x12. "ALL" covers six flags and leaves out ECE
  // and CWR; "NONE" adds no bit but still counts as a known name, which is why `known` is kept
  // apart from `bits`.
  unsigned bits = 0;
  for (const std::string& name : SplitList(list, ',')) {
    static const struct {
      const char* name;
      unsigned bit;
    } kFlags[] = {{"FIN", 0x01}, {"SYN", 0x02}, {"RST", 0x04}, {"PSH", 0x08},
                  {"ACK", 0x10}, {"URG", 0x20}, {"ECE", 0x40}, {"CWR", 0x80},
                  {"ALL", 0x3f}, {"NONE", 0}};
    bool known = false;
    for (const auto& f : kFlags) {
      if (name == f.name) {
        bits |= f.bit;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return bits;
}

// Reads a piece's words as options: calls `option(negated, name, args)`
// for each, with `arity(name)` arguments; a Said other than kMatch ends the
// reading. An option with too few words cannot be read.
template <typename Arity, typename Option>
Said EachOption(const Piece& piece, Arity arity, Option option) {
  Said result;
  const std::vector<std::string>& w = piece.words;
  // The loop head has no step because an option takes up a varying number of words: an optional
  // "!", the name and its arguments.
  for (size_t i = 0; i < w.size();) {
    bool negated = false;
    if (w[i] == "!") {
      negated = true;
      ++i;
      if (i >= w.size()) return Cannot("a \"!\" before nothing");
    }
    const std::string& name = w[i];
    std::optional<int> n = arity(name);
    // Reading ends here even though a later option might fail the match: without the number of
    // arguments there is no telling where the next option starts.
    if (!n) return Cannot("option " + name + " is not one explain evaluates");
    // Must come before the copy below, whose end iterator would otherwise pass the end of the
    // words.
    if (i + 1 + size_t(*n) > w.size())
      return Cannot(name + " without its value");
    std::vector<std::string> args(w.begin() + i + 1, w.begin() + i + 1 + *n);
    i += 1 + *n;
    Said said = option(negated, name, args);
    // The options of a match must all hold, so the first failure settles it and later ones are not
    // read.
    if (said.outcome == Outcome::kNoMatch) return said;
    if (said.outcome == Outcome::kCannot && result.outcome == Outcome::kMatch) {
      result = said;  // a later option may still fail the match
    }
  }
  return result;
}

// A doubt stays a doubt under "!": if the port is not known, neither "is 80" nor "is not 80" can
// be told.
Said Invert(Said said, bool negated) {
  if (!negated || said.outcome == Outcome::kCannot) return said;
  said.outcome =
      said.outcome == Outcome::kMatch ? Outcome::kNoMatch : Outcome::kMatch;
  return said;
}

// Relies on the shape ReadRule builds, an optional "!", the option and its value, and indexes the
// words without checking. The caller must have made sure that the option is one of the five base
// options, because whatever is not an address or interface option is read as "-p".
Said BaseMatch(const Piece& piece, const Packet& p) {
  bool negated = piece.words[0] == "!";
  const std::string& option = piece.words[negated ? 1 : 0];
  const std::string& value = piece.words[negated ? 2 : 1];
  if (option == "-s" || option == "-d") {
    std::optional<Block> block = ParseBlock(value);
    if (!block) return Cannot("unreadable address " + value);
    return Invert(Holds(block->Contains(option == "-s" ? p.src : p.dst)),
                  negated);
  }
  if (option == "-i") return Invert(Holds(InterfaceIs(value, p.in)), negated);
  // While `out` is still empty, "-o eth0" fails and "! -o eth0" holds.
  if (option == "-o") return Invert(Holds(InterfaceIs(value, p.out)), negated);
  // -p
  bool same;
  // "all" and "0" both stand for any protocol; otherwise the name and the number are equal
  // spellings, so "tcp" and "6" match the same packet.
  if (value == "all" || value == "0") {
    same = true;
  } else if (value == ProtocolName(p.protocol) ||
             value == std::to_string(ProtocolNumber(p.protocol))) {
    same = true;
  } else {
    same = false;  // the packet is tcp, udp or icmp: any other differs
  }
  return Invert(Holds(same), negated);
}

Said TcpUdpMatch(const Piece& piece, const Packet& p) {
  bool tcp = piece.module == "tcp";
  // A packet of another protocol fails before the options are read, so an option that cannot be
  // evaluated does not leave the rule open for it. The multiport and icmp matches begin in the
  // same way.
  if (p.protocol != (tcp ? Protocol::kTcp : Protocol::kUdp)) {
    return Holds(false);
  }
  return EachOption(
      piece,
      [&](const std::string& name) -> std::optional<int> {
        if (name == "--sport" || name == "--dport" || name == "--source-port" ||
            name == "--destination-port") {
          return 1;
        }
        if (tcp && name == "--tcp-flags") return 2;
        if (tcp && name == "--syn") return 0;
        return std::nullopt;
      },
      [&](bool negated, const std::string& name,
          const std::vector<std::string>& args) {
        // "--syn" is the short form of mask FIN,SYN,RST,ACK (0x17) with only SYN (0x02) set, and
        // has no arguments, so `args` must not be indexed for it. For "--tcp-flags SYN,ACK SYN"
        // the mask is 0x12 and the set 0x02: 0x02 & 0x12 is 0x02, which holds. With "SYN,ACK" as
        // the set, 0x12, it would fail.
        if (name == "--syn" || name == "--tcp-flags") {
          // The first packet of a connection carries SYN alone.
          std::optional<unsigned> mask =
              name == "--syn" ? 0x17u : TcpFlags(args[0]);
          std::optional<unsigned> set =
              name == "--syn" ? 0x02u : TcpFlags(args[1]);
          if (!mask || !set) return Cannot("unreadable TCP flags");
          return Invert(Holds((0x02u & *mask) == *set), negated);
        }
        bool source = name == "--sport" || name == "--source-port";
        return Invert(PortMatch(args[0], source ? p.sport : p.dport,
                                source ? "source" : "destination"),
                      negated);
      });
}

Said MultiportMatch(const Piece& piece, const Packet& p) {
  if (p.protocol == Protocol::kIcmp) return Holds(false);
  return EachOption(
      piece,
      [](const std::string& name) -> std::optional<int> {
        if (name == "--dports" || name == "--sports" || name == "--ports" ||
            name == "--destination-ports" || name == "--source-ports") {
          return 1;
        }
        return std::nullopt;
      },
      [&](bool negated, const std::string& name,
          const std::vector<std::string>& args) {
        bool dst = name == "--dports" || name == "--destination-ports";
        bool src = name == "--sports" || name == "--source-ports";
        // One port that matches decides; a port of the packet that is not
        // known leaves it open only when none matches.
        bool any = false;
        Said unknown;  // kMatch until a port cannot be read
        for (const std::string& spec : SplitList(args[0], ',')) {
          for (int side = 0; side < 2; ++side) {
            bool source = side == 0;
            // "--dports" skips the source side and "--sports" the destination side. "--ports" sets
            // neither flag, so both ports of the packet are tried against each entry.
            if ((source && dst) || (!source && src)) continue;
            Said said = PortMatch(spec, source ? p.sport : p.dport,
                                  source ? "source" : "destination");
            if (said.outcome == Outcome::kCannot &&
                unknown.outcome != Outcome::kCannot) {
              unknown = said;
            }
            any = any || said.outcome == Outcome::kMatch;
          }
        }
        // A match found on either side counts before a doubt. With "--ports 80,443", no known
        // source port and destination 443, the match holds; with destination 22 it stays open,
        // because the source port could still be 80. Inversion comes last, so "!" negates the list
        // as a whole and not its single entries.
        if (!any && unknown.outcome == Outcome::kCannot) return unknown;
        return Invert(Holds(any), negated);
      });
}

Said IcmpMatch(const Piece& piece, const Packet& p) {
  if (p.protocol != Protocol::kIcmp) return Holds(false);
  return EachOption(
      piece,
      [](const std::string& name) -> std::optional<int> {
        if (name == "--icmp-type") return 1;
        return std::nullopt;
      },
      [&](bool negated, const std::string&,
          const std::vector<std::string>& args) {
        // The packet is an echo request: type 8, code 0.
        const std::string& type = args[0];
        if (type == "any" || type == "echo-request") {
          return Invert(Holds(true), negated);
        }
        // A type without a code gets code 0, the packet's own, so "8" and "8/0" both hold while
        // "8/1" and "0" do not. Names other than the two above end up as a doubt, because Integer
        // refuses them.
        size_t slash = type.find('/');
        std::optional<long> t = Integer(type.substr(0, slash), 255);
        std::optional<long> code = slash == std::string::npos
                                       ? std::optional<long>(0)
                                       : Integer(type.substr(slash + 1), 255);
        if (!t || !code) {
          return Cannot("icmp type " + type +
                        " by name (only echo-request "
                        "and numbers are read)");
        }
        return Invert(Holds(*t == 8 && *code == 0), negated);
      });
}

Said IprangeMatch(const Piece& piece, const Packet& p) {
  return EachOption(
      piece,
      [](const std::string& name) -> std::optional<int> {
        if (name == "--src-range" || name == "--dst-range") return 1;
        return std::nullopt;
      },
      [&](bool negated, const std::string& name,
          const std::vector<std::string>& args) {
        std::optional<bool> in =
            InRange(args[0], name == "--src-range" ? p.src : p.dst);
        if (!in) return Cannot("unreadable range " + args[0]);
        return Invert(Holds(*in), negated);
      });
}

Said MacMatch(const Piece& piece, const Packet& p) {
  return EachOption(
      piece,
      [](const std::string& name) -> std::optional<int> {
        if (name == "--mac-source") return 1;
        return std::nullopt;
      },
      [&](bool negated, const std::string&,
          const std::vector<std::string>& args) {
        // ParseMac lowers the rule's address, and the packet's is kept in lower case, so plain
        // string equality is enough.
        std::optional<std::string> mac = ParseMac(args[0]);
        if (!mac) return Cannot("unreadable MAC " + args[0]);
        if (!p.mac) return Cannot("the packet's MAC is not known (give --mac)");
        return Invert(Holds(*mac == *p.mac), negated);
      });
}

Said MarkMatch(const Piece& piece, const Packet& p) {
  return EachOption(
      piece,
      [](const std::string& name) -> std::optional<int> {
        if (name == "--mark") return 1;
        return std::nullopt;
      },
      [&](bool negated, const std::string&,
          const std::vector<std::string>& args) {
        // The form is VALUE or VALUE/MASK, and without a mask all 32 bits count. Base 0 lets
        // Integer take the hex form that iptables-save prints.
        size_t slash = args[0].find('/');
        std::optional<long> value =
            Integer(args[0].substr(0, slash), 0xffffffffL, 0);
        std::optional<long> mask =
            slash == std::string::npos
                ? std::optional<long>(0xffffffffL)
                : Integer(args[0].substr(slash + 1), 0xffffffffL, 0);
        if (!value || !mask) return Cannot("unreadable mark " + args[0]);
        // Only the packet's mark is masked. Mark 0x1f against 0x10/0xf0 gives 0x10 and holds; a
        // value with bits outside its mask, such as 0x11/0xf0, can match no mark.
        return Invert(Holds((p.mark & uint32_t(*mask)) == uint32_t(*value)),
                      negated);
      });
}

// --ctstate / --state of the first packet of a new connection.
Said StateMatch(const Piece& piece, const Packet& p) {
  const bool conntrack = piece.module == "conntrack";
  return EachOption(
      piece,
      [&](const std::string& name) -> std::optional<int> {
        if (conntrack ? name == "--ctstate" : name == "--state") return 1;
        return std::nullopt;
      },
      [&](bool negated, const std::string&,
          const std::vector<std::string>& args) {
        // One state that applies is enough. For a first packet that is NEW, or DNAT once its
        // destination was changed; the other known states are accepted as names but add nothing. A
        // name not known to the module leaves the whole match open, even after NEW. "DNAT" and
        // "SNAT" are known to conntrack only.
        bool any = false;
        for (const std::string& state : SplitList(args[0], ',')) {
          if (state == "NEW") {
            any = true;
          } else if (state == "DNAT" && conntrack) {
            any = any || p.dnat;
          } else if (state == "ESTABLISHED" || state == "RELATED" ||
                     state == "INVALID" || state == "UNTRACKED" ||
                     (state == "SNAT" && conntrack)) {
          } else {
            return Cannot("unknown connection state " + state);
          }
        }
        return Invert(Holds(any), negated);
      });
}

// "HH:MM[:SS]" as seconds of the day.
std::optional<int> DayTime(const std::string& text) {
  std::vector<std::string> parts = SplitList(text, ':');
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  // The limits keep the sum within 0 to 86399, so "24:00" is refused. "10:30" gives 37800.
  std::optional<long> h = Integer(parts[0], 23);
  std::optional<long> m = Integer(parts[1], 59);
  std::optional<long> s =
      parts.size() == 3 ? Integer(parts[2], 59) : std::optional<long>(0);
  if (!h || !m || !s) return std::nullopt;
  return int(*h * 3600 + *m * 60 + *s);
}

// "YYYY-MM-DD[THH:MM[:SS]]" (UTC, as iptables-save prints it) as seconds.
std::optional<int64_t> DateTime(const std::string& text) {
  // The length is tested first because the two dashes are read by position.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::optional<long> y = Integer(text.substr(0, 4), 9999);
  std::optional<long> mo = Integer(text.substr(5, 2), 12);
  std::optional<long> d = Integer(text.substr(8, 2), 31);
  int seconds = 0;
  if (text.size() > 10) {
    if (text[10] != 'T') return std::nullopt;
    std::optional<int> t = DayTime(text.substr(11));
    if (!t) return std::nullopt;
    seconds = *t;
  }
  if (!y || !mo || !d) return std::nullopt;
  // The limits above still let through month 0 or 31 February; FromCivil refuses those. The time
  // of day is added afterwards, so "2026-12-31T10:30" is 1798675200 + 37800 = 1798713000.
  std::optional<int64_t> day = FromCivil(int(*y), int(*mo), int(*d), 0, 0, 0);
  if (!day) return std::nullopt;
  return *day + seconds;
}

// The time match as the kernel evaluates it (xt_time): every field read
// from the packet's time in UTC, or in the kernel's time zone with
// --kerneltz; a window whose start lies after its stop runs over
// midnight, and --contiguous counts its small hours to the day it began.
Said TimeMatch(const Piece& piece, const Clock& clock) {
  // The starting values stand for options that are absent: the whole day, each weekday and day of
  // the month, UTC, and dates from the epoch to the largest signed 32-bit second.
  int start = 0, stop = 86399;
  int64_t date_start = 0, date_stop = 2147483647;
  unsigned weekdays = 0x7f;           // bit n: weekday n, 0 Sunday
  uint64_t monthdays = ~uint64_t{0};  // bit n: day n of the month
  bool kerneltz = false, contiguous = false;
  // This pass only stores what the options say, and the moment is compared afterwards. It has to
  // be so because "--kerneltz" or "--contiguous" may come after the fields whose meaning it
  // changes.
  Said read = EachOption(
      piece,
      [](const std::string& name) -> std::optional<int> {
        if (name == "--kerneltz" || name == "--localtz" || name == "--utc" ||
            name == "--contiguous") {
          return 0;
        }
        if (name == "--timestart" || name == "--timestop" ||
            name == "--weekdays" || name == "--days" || name == "--monthdays" ||
            name == "--datestart" || name == "--datestop") {
          return 1;
        }
        return std::nullopt;
      },
      [&](bool negated, const std::string& name,
          const std::vector<std::string>& args) -> Said {
        bool may_negate =
            name == "--weekdays" || name == "--days" || name == "--monthdays";
        if (negated && !may_negate) return Cannot("\"!\" before " + name);
        if (name == "--kerneltz" || name == "--localtz") {
          kerneltz = true;
        } else if (name == "--utc") {
          kerneltz = false;
        } else if (name == "--contiguous") {
          contiguous = true;
        } else if (name == "--timestart" || name == "--timestop") {
          std::optional<int> t = DayTime(args[0]);
          if (!t) return Cannot("unreadable time of day " + args[0]);
          (name == "--timestart" ? start : stop) = *t;
        } else if (name == "--datestart" || name == "--datestop") {
          std::optional<int64_t> t = DateTime(args[0]);
          if (!t) return Cannot("unreadable date " + args[0]);
          (name == "--datestart" ? date_start : date_stop) = *t;
        } else if (name == "--monthdays") {
          uint64_t days = 0;
          for (const std::string& d : SplitList(args[0], ',')) {
            std::optional<long> n = Integer(d, 31);
            // Integer accepts 0, which is no day of a month, so it is refused here. "1,15" sets
            // bits 1 and 15.
            if (!n || *n == 0) return Cannot("unreadable day of month " + d);
            days |= uint64_t{1} << *n;
          }
          // The complement also sets bit 0 and the bits above 31, but ToCivil gives days from 1 to
          // 31, so those bits are not looked at.
          monthdays = negated ? ~days : days;
        } else {
          static const char* const kNames[] = {"Sun", "Mon", "Tue", "Wed",
                                               "Thu", "Fri", "Sat"};
          unsigned days = 0;
          for (const std::string& d : SplitList(args[0], ',')) {
            int bit = -1;
            for (int i = 0; i < 7; ++i) {
              // Numbers run from 1 for Monday to 7 for Sunday, while Civil counts Sunday as 0, so
              // "7" and "Sun" both go to bit 0. "Sat,Sun" gives 0x41, and with "!" 0x3e.
              if (d == kNames[i] || d == std::to_string(i == 0 ? 7 : i))
                bit = i;
            }
            if (bit < 0) return Cannot("unreadable weekday " + d);
            days |= 1u << bit;
          }
          weekdays = negated ? ~days & 0x7fu : days;
        }
        return Holds(true);
      });
  // An option that could not be read leaves the match open before the clock is consulted, even if
  // a field that was read would rule the moment out.
  if (read.outcome != Outcome::kMatch) return read;

  int64_t stamp = clock.utc;
  // Minutes west are subtracted to get local time: at -120, two hours east, the stamp grows by
  // 7200. The date limits below are compared with this shifted stamp too.
  if (kerneltz) stamp -= int64_t{clock.minutes_west} * 60;
  if (stamp < date_start || stamp > date_stop) return Holds(false);
  int now = ToCivil(stamp).second_of_day;
  // The stop second itself still belongs to the window. Equal start and stop go to the other
  // branch, where no time can be both before and after them, so the whole day passes.
  if (start < stop) {
    if (now < start || now > stop) return Holds(false);
  } else {
    // From 22:00 (79200) to 06:00 (21600), noon at 43200 lies before the start and after the stop
    // and fails, while 23:00 and 02:00 pass.
    if (now < start && now > stop) return Holds(false);
    // At 02:00 on Saturday in such a window, the weekday and day of the month are those of Friday.
    // The step back must come after the date limits, which apply to the moment itself, and before
    // the split into days below.
    if (contiguous && now <= stop) stamp -= 86400;
  }
  Civil day = ToCivil(stamp);
  if ((weekdays & (1u << day.weekday)) == 0) return Holds(false);
  if ((monthdays & (uint64_t{1} << day.day)) == 0) return Holds(false);
  return Holds(true);
}

// Sends a piece to its evaluator. A module not listed is a doubt and not a failure, so a rule
// using it is not passed over in silence. A comment holds whatever its words are, since it does
// not test the packet.
Said PieceMatch(const Piece& piece, const Packet& p, const Clock& clock) {
  const std::string& m = piece.module;
  if (m.empty()) return BaseMatch(piece, p);
  if (m == "tcp" || m == "udp") return TcpUdpMatch(piece, p);
  if (m == "multiport") return MultiportMatch(piece, p);
  if (m == "icmp") return IcmpMatch(piece, p);
  if (m == "iprange") return IprangeMatch(piece, p);
  if (m == "mac") return MacMatch(piece, p);
  if (m == "mark") return MarkMatch(piece, p);
  if (m == "conntrack" || m == "state") return StateMatch(piece, p);
  if (m == "time") return TimeMatch(piece, clock);
  if (m == "comment") return Holds(true);
  return Cannot("the match " + m + " is not one explain evaluates");
}

// Only the short spellings are known; a long one such as "--source" makes ReadRule give up on the
// rule.
bool IsBaseOption(const std::string& word) {
  return word == "-s" || word == "-d" || word == "-i" || word == "-o" ||
         word == "-p";
}

}  // namespace

// The target is filled in whether or not the matches hold, so a caller must look at the outcome
// before acting on it. A rule without "-j" or "-g" leaves the target as RuleReading starts it.
RuleReading ReadRule(std::string_view rule, const Packet& packet,
                     const Clock& clock) {
  RuleReading reading;
  // Used for a line that cannot be taken apart. Such a line is a doubt as a whole, because the
  // returns below come before any piece is tested against the packet.
  auto cannot = [&](std::string match, std::string reason) {
    reading.outcome = Outcome::kCannot;
    reading.match = std::move(match);
    reading.reason = std::move(reason);
    return reading;
  };
  txlines::SplitResult split = txlines::SplitWords(std::string(rule));
  if (!split.ok) return cannot(std::string(rule), split.error);
  const std::vector<std::string>& w = split.words;
  if (w.size() < 2 || w[0] != "-A") {
    return cannot(std::string(rule), "not a rule of iptables-save");
  }

  std::vector<Piece> pieces;
  // Words 0 and 1 are "-A" and the chain name; the name is not compared with anything here.
  size_t i = 2;
  while (i < w.size()) {
    const std::string& word = w[i];
    if (word == "-j" || word == "-g") {
      if (i + 1 >= w.size()) return cannot(word, "a target without its name");
      reading.goto_chain = word == "-g";
      reading.target = w[i + 1];
      // Whatever follows the target's name belongs to the target, so reading stops here. In "-j
      // MARK --set-xmark 0x1" the last two words become its options.
      reading.target_options.assign(w.begin() + i + 2, w.end());
      break;
    }
    if (word == "-m") {
      if (i + 1 >= w.size()) return cannot(word, "a match without its name");
      Piece piece{w[i + 1], {}};
      i += 2;
      // A module's words run up to the next "-m", "-j" or "-g". A base option standing after a
      // module would thus be taken as that module's, so base options have to come first, as
      // iptables-save writes them.
      while (i < w.size() && w[i] != "-m" && w[i] != "-j" && w[i] != "-g") {
        piece.words.push_back(w[i++]);
      }
      pieces.push_back(std::move(piece));
      continue;
    }
    bool negated = word == "!";
    size_t at = negated ? i + 1 : i;
    // The option and its value must both be there, since BaseMatch indexes them unchecked. In the
    // message, `at` can lie past the end when "!" is the last word, hence the test before w[at] is
    // used.
    if (at + 1 >= w.size() || !IsBaseOption(w[at])) {
      return cannot(at < w.size() ? w[at] : word,
                    "an option explain does not evaluate");
    }
    Piece piece;
    if (negated) piece.words.push_back("!");
    piece.words.push_back(w[at]);
    piece.words.push_back(w[at + 1]);
    pieces.push_back(std::move(piece));
    i = at + 2;
  }

  // Every match must hold; one that fails settles it, whatever a match
  // that cannot be evaluated would say.
  reading.outcome = Outcome::kMatch;
  for (const Piece& piece : pieces) {
    Said said = PieceMatch(piece, packet, clock);
    // An earlier piece may have left its doubt in the reading, so match and reason are cleared.
    // With no known MAC and destination port 80, "-m mac --mac-source ... -m tcp --dport 22" is a
    // plain failure, though the MAC piece could not be told.
    if (said.outcome == Outcome::kNoMatch) {
      reading.outcome = Outcome::kNoMatch;
      reading.match.clear();
      reading.reason.clear();
      return reading;
    }
    // Only the first doubt is kept for the report. The loop still goes on, because a later piece
    // may fail and settle the rule.
    if (said.outcome == Outcome::kCannot &&
        reading.outcome == Outcome::kMatch) {
      reading.outcome = Outcome::kCannot;
      reading.match = piece.Text();
      reading.reason = said.reason;
    }
  }
  return reading;
}

}  // namespace txexplain
