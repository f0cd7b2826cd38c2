// The keys by which an installed rule meets its journal line: the table and
// the canonical form (lines/canonical.h).
#include "lines/canonical.h"
#include "txhost/explain_origin.h"

namespace txexplain {

std::optional<std::string> LineKey(const std::string& line) {
  if (line.rfind("iptables ", 0) != 0) return std::nullopt;
  std::optional<txlines::CanonicalRule> rule = txlines::Canonical(line);
  if (!rule) return std::nullopt;
  return RuleKey(rule->table, rule->text);
}

std::string RuleKey(const std::string& table, const std::string& saved) {
  return table + "\n" + saved;
}

}  // namespace txexplain
