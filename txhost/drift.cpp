/*
 * Compares the rules standing in the chains with those the journals list, and builds the lines
 * that bring a journal back in step. Both sides become keys of table and canonical text: the
 * listing fills one multiset, each journal line takes a copy out, and what remains is orphans.
 * RepairLines then expects the JournalDrift of the very journal it is given.
 */
#include "txhost/drift.h"

#include <optional>
#include <set>

#include "lines/canonical.h"
#include "lines/inverse.h"
#include "lines/line_split.h"
#include "txhost/gateway.h"

namespace txops {

namespace {

std::string Key(const std::string& table, const std::string& text) {
  return table + "\n" + text;
}

// The canonical form of a journal's rule line; nullopt for a line that
// adds no rule (-N, -X, ...), and via *known false for one whose form is
// not known.
std::optional<txlines::CanonicalRule> RuleOfLine(const std::string& line,
                                                 bool* known) {
  *known = true;
  const txlines::Action action =
      txlines::FindCommand(txlines::SplitWords(line)).action;
  if (action != txlines::Action::kAppend &&
      action != txlines::Action::kInsert) {
    return std::nullopt;
  }
  std::optional<txlines::CanonicalRule> rule = txlines::Canonical(line);
  if (!rule) *known = false;
  return rule;
}

bool IsInsert(const std::string& line) {
  return txlines::FindCommand(txlines::SplitWords(line)).action ==
         txlines::Action::kInsert;
}

}  // namespace

Drift CompareWithJournals(const ChainListing& listing,
                          const std::vector<NamedJournal>& journals) {
  txlines::RuleMultiset installed;
  std::vector<std::pair<OrphanRule, std::string>> listed;  // rule, key
  for (const auto& [table, rules] : listing) {
    for (const std::string& rule : rules) {
      std::optional<txlines::CanonicalRule> canonical =
          txlines::Canonical(rule);
      // A listed rule without a canonical form is keyed by its raw text, so it can still turn up
      // as an orphan.
      const std::string key = Key(table, canonical ? canonical->text : rule);
      installed.Add(key);
      const std::string chain = RuleChain(rule);
      listed.push_back({{table, chain, rule, IsUserChain(chain)}, key});
    }
  }
  Drift drift;
  // All journals draw on the same multiset, so when two list a rule that stands once, the earlier
  // journal gets it.
  for (const NamedJournal& named : journals) {
    JournalDrift found;
    for (const std::string& line : named.journal.lines) {
      bool known = true;
      std::optional<txlines::CanonicalRule> rule = RuleOfLine(line, &known);
      // Must come before the test of `rule`, which is empty for an unknown form too.
      if (!known) {
        found.unknown.push_back(line);
      } else if (!rule) {
        continue;
      } else if (installed.Take(Key(rule->table, rule->text))) {
        found.present.push_back(line);
      } else if (named.journal.confirmed) {
        found.missing.push_back(line);
      } else {
        found.absent.push_back(line);
      }
    }
    drift.journals.push_back(std::move(found));
  }
  for (auto& [orphan, key] : listed) {
    // If a rule is listed twice and one copy was taken, the first listing takes the remaining copy
    // and is the orphan.
    if (installed.Take(key)) drift.orphans.push_back(std::move(orphan));
  }
  return drift;
}

std::map<std::string, std::vector<std::string>> RepairLines(
    const txstate::Journal& journal, const JournalDrift& drift) {
  // The tables in which the journal is re-added; an unconfirmed journal
  // is only taken back.
  std::set<std::string> readd;
  if (journal.confirmed) {
    for (const std::string& line : drift.missing) {
      bool known = true;
      if (std::optional<txlines::CanonicalRule> rule =
              RuleOfLine(line, &known)) {
        readd.insert(rule->table);
      }
    }
  }
  std::map<std::string, std::vector<std::string>> lines;
  for (const std::string& line : drift.present) {
    bool known = true;
    std::optional<txlines::CanonicalRule> rule = RuleOfLine(line, &known);
    // Where nothing is missing, a confirmed journal's rules stay untouched.
    if (!rule || (journal.confirmed && readd.count(rule->table) == 0)) {
      continue;
    }
    // Only the two-character command changes: "-A CHAIN SPEC" becomes "-D CHAIN SPEC".
    lines[rule->table].push_back("-D" + rule->text.substr(2));
  }
  // Goes through the whole journal, not just the missing lines, because the present ones are
  // deleted above; that restores the journal's order.
  for (const std::string& line : journal.lines) {
    bool known = true;
    std::optional<txlines::CanonicalRule> rule = RuleOfLine(line, &known);
    if (!rule || readd.count(rule->table) == 0) continue;
    lines[rule->table].push_back((IsInsert(line) ? "-I" : "-A") +
                                 rule->text.substr(2));
  }
  return lines;
}

}  // namespace txops
