// One rule as iptables-save prints it, read against a packet: whether its
// matches hold, and what its target is. Pure: text in, reading out.
//
// The matches read: -s, -d, -i, -o (with the "+" wildcard), -p; the
// modules tcp and udp (--sport, --dport, --tcp-flags, --syn), icmp
// (--icmp-type, for the echo request that opens an icmp exchange),
// multiport, iprange, mac, mark, conntrack and state (--ctstate/--state of
// a new connection), comment and time (--timestart, --timestop, --weekdays,
// --monthdays, --datestart, --datestop, --contiguous, --kerneltz); each
// with "!" where iptables takes one. Anything else cannot be read, and the
// reading names it: a rule is never guessed.
#ifndef TARVEX_TXHOST_EXPLAIN_RULE_H_
#define TARVEX_TXHOST_EXPLAIN_RULE_H_

#include <string>
#include <string_view>
#include <vector>

#include "txhost/explain_packet.h"

namespace txexplain {

enum class Outcome {
  kMatch,    // every match of the rule holds
  kNoMatch,  // one match of the rule does not hold
  kCannot,   // no match fails, and one cannot be evaluated
};

struct RuleReading {
  Outcome outcome = Outcome::kNoMatch;
  // kCannot: the match that cannot be evaluated, as the rule writes it
  // ("-m layer7 --l7proto ftp"), and why.
  std::string match;
  std::string reason;
  // The target ("ACCEPT", a chain, "MARK", ...; "" when the rule has none)
  // and the words after it; goto is true for "-g CHAIN".
  std::string target;
  std::vector<std::string> target_options;
  bool goto_chain = false;
};

// Reads `rule` ("-A CHAIN ...") against `packet` at `clock`. A rule whose
// words cannot be split or whose options are not ones iptables-save writes
// reads as kCannot, naming the word.
RuleReading ReadRule(std::string_view rule, const Packet& packet,
                     const Clock& clock);

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_RULE_H_
