// Where an installed rule came from, as the journals tell: the journal of
// a user's login, of the static filter or of the marks that lists it, or
// none (a rule of the gateway's own).
#ifndef TARVEX_TXHOST_EXPLAIN_ORIGIN_H_
#define TARVEX_TXHOST_EXPLAIN_ORIGIN_H_

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/journal.h"
#include "state/origin.h"
#include "txhost/explain_walk.h"

namespace txexplain {

// One policy row that a rule was built from ({"ip_filter", "fid", "12"}).
using OriginRow = txstate::OriginRow;

struct Origin {
  // "user", "proxy" (a user's proxy port rule), "static", "marks", or
  // "gateway" when no journal lists the rule.
  std::string kind = "gateway";
  std::string user;  // user journals: the login's user and address
  std::string address;
  std::string journal;  // the journal's path; "" for "gateway"
  // The policy rows of the journal line, where the journal records them
  // (rows_known); empty otherwise (never made up): a line of an older
  // journal, or one whose origin cannot be read, is of unknown origin.
  std::vector<OriginRow> rows;
  bool rows_known = false;
};

struct NamedJournal {
  std::string path;
  txstate::Journal journal;
};

// The journals of the state folder (TARVEX_ROOT applies): static, marks,
// and every user journal, sorted by name. One that cannot be read is left
// out with a message in *skipped; a missing folder holds none.
std::vector<NamedJournal> ReadJournals(std::vector<std::string>* skipped);

// The key of the rule that the journal line `line` (as the plug-in queued
// it, "iptables -A CHAIN -t TABLE ...") installed: its table and its
// canonical form, the text iptables-save prints for it. nullopt for a line
// whose form is not known: it is taken for no installed rule.
std::optional<std::string> LineKey(const std::string& line);

// The key of the installed rule `saved` ("-A CHAIN ..." as iptables-save
// prints it) of `table`.
std::string RuleKey(const std::string& table, const std::string& saved);

// The policy rows of line `index` of `journal` as its origin records them;
// nullopt when the line has no origin that can be read (journals of
// format 1, lines queued without one).
std::optional<std::vector<OriginRow>> RowsOfLine(
    const txstate::Journal& journal, size_t index);

// The journals' lines by the rule they installed, read once.
class OriginIndex {
 public:
  // Indexes every line of `journals` (user journals first, then static,
  // then marks, as ReadJournals lists them); where two lines installed the
  // same rule the first is kept.
  explicit OriginIndex(const std::vector<NamedJournal>& journals);

  // The origin of `rule`: the journal with a line for it, or "gateway".
  Origin Find(const RuleRef& rule) const;

 private:
  std::unordered_map<std::string, Origin> origins_;
};

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_ORIGIN_H_
