// Where an installed rule came from, as the journals tell: the journal of
// a user's login, of the static filter or of the marks that lists it, or
// none (a rule of the gateway's own).
#ifndef TARVEX_TXHOST_EXPLAIN_ORIGIN_H_
#define TARVEX_TXHOST_EXPLAIN_ORIGIN_H_

#include <string>
#include <vector>

#include "state/journal.h"
#include "txhost/explain_walk.h"

namespace txexplain {

// One policy row that a rule was built from ({"ip_filter", "fid", "12"}).
struct OriginRow {
  std::string table;
  std::string key;
  std::string value;
};

struct Origin {
  // "user", "proxy" (a user's proxy port rule), "static", "marks", or
  // "gateway" when no journal lists the rule.
  std::string kind = "gateway";
  std::string user;  // user journals: the login's user and address
  std::string address;
  std::string journal;  // the journal's path; "" for "gateway"
  // The policy rows of the journal line, where the journal records them;
  // empty otherwise (never made up).
  std::vector<OriginRow> rows;
};

struct NamedJournal {
  std::string path;
  txstate::Journal journal;
};

// The journals of the state folder (TARVEX_ROOT applies): static, marks,
// and every user journal, sorted by name. One that cannot be read is left
// out with a message in *skipped; a missing folder holds none.
std::vector<NamedJournal> ReadJournals(std::vector<std::string>* skipped);

// Whether the journal line `line` (as the plug-in queued it, "iptables -A
// CHAIN -t TABLE ...") installed the rule `saved` ("-A CHAIN ..." as
// iptables-save prints it) in `table`.
bool SameRule(const std::string& table, const std::string& saved,
              const std::string& line);

// The policy rows of line `index` of `journal`: none in the journal format
// that records no origin of its lines.
std::vector<OriginRow> RowsOfLine(const txstate::Journal& journal,
                                  size_t index);

// The origin of `rule`: the first journal (user journals first, then
// static, then marks) with a line for it.
Origin FindOrigin(const RuleRef& rule, const std::vector<NamedJournal>& all);

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_ORIGIN_H_
