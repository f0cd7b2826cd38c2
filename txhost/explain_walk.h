// The walk of a new connection's first packet through the gateway's tables
// in netfilter's order:
//   raw PREROUTING, mangle PREROUTING, nat PREROUTING (DNAT and REDIRECT
//   change the packet), routing, then either
//   mangle FORWARD, filter FORWARD, mangle POSTROUTING   (forwarded), or
//   mangle INPUT, filter INPUT                           (for the gateway).
// Jumps, gotos and returns are followed; LOG, MARK, CLASSIFY and TCPMSS
// are noted on the way (MARK and CLASSIFY change the packet's mark and
// class). A rule that cannot be evaluated stops the walk and is named.
// Pure: the tables, the packet, the clock and the routing come in; the
// outcome goes out.
#ifndef TARVEX_TXHOST_EXPLAIN_WALK_H_
#define TARVEX_TXHOST_EXPLAIN_WALK_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/status.h"
#include "txhost/explain_packet.h"
#include "txhost/explain_ruleset.h"

namespace txexplain {

// Where a packet goes after nat PREROUTING.
struct Route {
  bool local = false;  // to the gateway itself: INPUT
  std::string out;     // the outgoing interface when forwarded
};

// What the walk asks of the gateway's network. Route: the route of a
// packet from `src` to `dst` that came in on `in`. InterfaceAddress: the
// first address of interface `in` (where REDIRECT sends a packet). Either
// returns a failure that says which lookup failed; the walk then stops
// with it.
struct Network {
  std::function<StatusOr<Route>(uint32_t src, uint32_t dst,
                                const std::string& in)>
      route;
  std::function<StatusOr<uint32_t>(const std::string& in)> interface_address;
};

// One rule as the walk names it.
struct RuleRef {
  std::string table;
  std::string chain;
  int position = 0;  // 1 for the chain's first rule
  std::string rule;  // as iptables-save prints it
};

struct Walk {
  // "ACCEPT", "DROP" or "REJECT"; "" when the walk stopped undecided.
  std::string verdict;
  // The rule that decided: the DROP or REJECT that ended the packet, or the
  // ACCEPT of the filter table that let it pass; nullopt when a chain's
  // policy decided (policy_table/policy_chain name it) or the walk stopped.
  std::optional<RuleRef> decided_by;
  std::string policy_table;
  std::string policy_chain;
  std::vector<RuleRef> path;  // every rule that matched, in order
  Packet packet;              // as it left the walk (mark, class, NAT)
  bool local = false;         // it went to INPUT
  // Set when the walk stopped: the rule (absent when a lookup failed), the
  // match, and why.
  bool undecided = false;
  std::optional<RuleRef> undecided_rule;
  std::string undecided_match;
  std::string undecided_reason;
};

// Walks `packet` (its `in` set; its `out` is filled by `network.route`)
// through `tables` at `clock`.
Walk WalkPacket(const Ruleset& tables, Packet packet, const Clock& clock,
                const Network& network);

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_WALK_H_
