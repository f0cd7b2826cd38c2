// The gateway's tables as iptables-save prints them, kept for txhost
// explain: per table, per chain, its policy and its rules in order. Only
// the text is kept; a rule is read when the walk reaches it.
#ifndef TARVEX_TXHOST_EXPLAIN_RULESET_H_
#define TARVEX_TXHOST_EXPLAIN_RULESET_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/status.h"

namespace txexplain {

struct SavedChain {
  std::string policy;              // "ACCEPT"/"DROP"; "-" for a user chain
  std::vector<std::string> rules;  // "-A CHAIN ..." lines, in order
};

struct Ruleset {
  // table name -> chain name -> chain
  std::map<std::string, std::map<std::string, SavedChain>, std::less<>> tables;

  // The chain, or nullptr when the table or the chain is not there.
  const SavedChain* Find(std::string_view table, std::string_view chain) const;
};

// Parses the output of iptables-save (any number of tables, "*table" to
// "COMMIT"; comment lines and counters "[p:b]" skipped). A table that is
// not in `text` is absent from the result: netfilter then has no rule in it
// and every built-in chain accepts. Fails, naming the line, on a rule
// outside a table or for an undeclared chain, and on a line of no known
// kind.
StatusOr<Ruleset> ParseRuleset(std::string_view text);

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_RULESET_H_
