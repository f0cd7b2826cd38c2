/*
 * Turns iptables-save text into nested maps in one pass and looks chains up in them. A table line
 * opens a block, chain lines declare the chains in it, and rule lines are appended to a chain that
 * must already be declared. The first line that breaks this order ends the parse with an error, so
 * no partial result gets out. Find returns pointers into the maps, which stay valid only while the
 * Ruleset lives.
 */
#include "txhost/explain_ruleset.h"

namespace txexplain {

const SavedChain* Ruleset::Find(std::string_view table,
                                std::string_view chain) const {
  auto t = tables.find(table);
  if (t == tables.end()) return nullptr;
  // The inner map has no transparent comparator, so this lookup needs a std::string; the outer one
  // takes the view directly.
  auto c = t->second.find(std::string(chain));
  return c == t->second.end() ? nullptr : &c->second;
}

StatusOr<Ruleset> ParseRuleset(std::string_view text) {
  Ruleset set;
  std::map<std::string, SavedChain>* table = nullptr;
  std::string table_name;
  size_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final newline this steps past the end of the text, which ends the loop.
    pos = end + 1;
    ++number;
    auto fail = [&](const std::string& why) {
      return Status::Error("iptables-save output, line " +
                           std::to_string(number) + " (" + std::string(line) +
                           "): " + why);
    };
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      table_name = std::string(line.substr(1));
      // std::map never moves its nodes, so this pointer survives later insertions.
      table = &set.tables[table_name];
      continue;
    }
    if (line == "COMMIT") {
      table = nullptr;
      continue;
    }
    if (table == nullptr) return fail("a rule or chain outside a table");
    if (line[0] == ':') {
      size_t blank = line.find(' ');
      if (blank == std::string_view::npos)
        return fail("a chain without policy");
      // In ":INPUT ACCEPT [10:840]" the blanks at 6 and 13 enclose the six letters of the policy.
      size_t policy_end = line.find(' ', blank + 1);
      SavedChain& chain = (*table)[std::string(line.substr(1, blank - 1))];
      chain.policy = std::string(
          line.substr(blank + 1, policy_end == std::string_view::npos
                                     ? std::string_view::npos
                                     : policy_end - blank - 1));
      continue;
    }
    if (line[0] == '[') {  // counters of iptables-save -c
      size_t close = line.find("] ");
      if (close == std::string_view::npos) return fail("unreadable counters");
      line.remove_prefix(close + 2);
    }
    if (line.substr(0, 3) != "-A ")
      return fail("not a line iptables-save writes");
    size_t chain_end = line.find(' ', 3);
    std::string chain(line.substr(3, chain_end == std::string_view::npos
                                         ? std::string_view::npos
                                         : chain_end - 3));
    auto found = table->find(chain);
    if (found == table->end()) {
      return fail("a rule of chain " + chain + ", which " + table_name +
                  " does not declare");
    }
    // The line is kept with its "-A CHAIN" words, the form ReadRule takes.
    found->second.rules.emplace_back(line);
  }
  return set;
}

}  // namespace txexplain
