// What txhost's operator commands (check, setup-chains, show, purge) know
// about the gateway's netfilter layout, and how they read it.
#ifndef TARVEX_TXHOST_GATEWAY_H_
#define TARVEX_TXHOST_GATEWAY_H_

#include <optional>
#include <string>
#include <vector>

namespace txops {

// One of the gateway's own chains and the built-in chain that jumps to it.
struct GatewayChain {
  const char* table;  // "filter" or "mangle"
  const char* chain;  // "useraccess", ...
  const char* hook;   // the built-in chain holding "-A HOOK -j CHAIN"
};

// The six chains, by table; chains that share a hook stand in the order of
// their jumps in gateway/chains.rules (fwdpolicy before useraccess).
const std::vector<GatewayChain>& GatewayChains();

// The chains in which a user's own rules stand: the ones that purge
// clears for an address (never fwdpolicy, qosup, qosdn).
bool IsUserChain(const std::string& chain);

// The kernel's counters of one rule.
struct RuleCounters {
  unsigned long long packets = 0;
  unsigned long long bytes = 0;
};

// One table as `iptables-save -t TABLE` prints it.
struct SavedTable {
  std::vector<std::string> chains;  // names of the ":CHAIN ..." lines
  std::vector<std::string> rules;   // the "-A CHAIN ..." lines, in order
  // With counters (iptables-save -c): those of rules[i], index for index;
  // empty otherwise.
  std::vector<RuleCounters> counters;
};

// Parses the output of iptables-save for one table (comments, "*table"
// and "COMMIT" are skipped). A rule line led by counters ("[P:B] -A ...",
// from iptables-save -c) is kept without them, and they go to counters.
SavedTable ParseSave(const std::string& text);

// Runs "iptables-save -t TABLE" (found on PATH), with "-c" when
// `with_counters`. nullopt, with *error saying why and what to do, when it
// cannot run or fails.
std::optional<SavedTable> SaveTable(const std::string& table,
                                    std::string* error,
                                    bool with_counters = false);

// The chain of a "-A CHAIN ..." line ("" for any other line).
std::string RuleChain(const std::string& rule);

// How many times `saved` holds the jump "-A hook -j chain" exactly.
int HookCount(const SavedTable& saved, const GatewayChain& chain);

// Whether `address` (an IPv4 address "a.b.c.d", a CIDR block "a.b.c.d/n"
// or a range "a.b.c.d-e.f.g.h") has only the characters such a value
// holds; a user name never passes.
bool LooksLikeAddress(const std::string& address);

// Whether the saved rule's source is exactly `address`: "-s A/32" (or
// "-s A/n" for a block), or "--src-range A-A" / "--src-range A-B" for a
// range. A negated source ("! -s A") is not the address's.
bool SourceIs(const std::string& rule, const std::string& address);

// Whether `address` stands anywhere in the rule as a source or a
// destination (-s, -d, --src-range, --dst-range), negated or not.
bool Mentions(const std::string& rule, const std::string& address);

// Applies `input` (iptables-restore format) with "iptables-restore
// --noflush --wait"; with TARVEX_DRY_RUN=1 prints each line as
// "dry-run: LINE" instead. False, with *error set, when it fails.
bool RestoreNoflush(const std::string& input, std::string* error);

}  // namespace txops

#endif  // TARVEX_TXHOST_GATEWAY_H_
