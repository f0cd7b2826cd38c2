// What verify compares: the rules of the gateway's six chains against the
// lines of the journals, both in canonical form, as multisets. Pure: the
// listing and the journals are given.
#ifndef TARVEX_TXHOST_DRIFT_H_
#define TARVEX_TXHOST_DRIFT_H_

#include <map>
#include <string>
#include <vector>

#include "state/journal.h"

namespace txops {

// The rules of the six chains by table ("filter", "mangle"), as
// iptables-save prints them ("-A CHAIN SPEC"), in table order.
using ChainListing = std::map<std::string, std::vector<std::string>>;

// One journal of the journal folder.
struct NamedJournal {
  std::string name;  // its file name, the journal's key
  txstate::Journal journal;
};

// What the chains hold of one journal.
struct JournalDrift {
  // The journal's rule lines (-A/-I) that stand in the chains, and those
  // the chains lack, in journal order. An unconfirmed journal's absent
  // lines are not drift: they go to `absent`, not `missing`.
  std::vector<std::string> present, missing, absent;
  // Lines whose canonical form is not known: whether they stand cannot be
  // told.
  std::vector<std::string> unknown;
};

// A rule of the six chains that no journal lists.
struct OrphanRule {
  std::string table, chain, rule;
  bool user_chain = false;  // useraccess, proxyinput or authmangle
};

struct Drift {
  std::vector<JournalDrift> journals;  // index for index with the input
  std::vector<OrphanRule> orphans;     // in listing order
};

// Compares `listing` with `journals`: each journal line is matched to one
// listed rule of the same table and canonical text (a rule listed twice
// answers two lines), and the listed rules no line took are orphans.
Drift CompareWithJournals(const ChainListing& listing,
                          const std::vector<NamedJournal>& journals);

// The iptables-restore lines, by table, that take back `drift.present` of
// `journal` and, for a confirmed journal, re-add its lines in journal order
// in each table where some are missing ("-D CHAIN SPEC", then "-A CHAIN
// SPEC" or "-I CHAIN SPEC" as the journal has them). Lines of unknown form
// are left out.
std::map<std::string, std::vector<std::string>> RepairLines(
    const txstate::Journal& journal, const JournalDrift& drift);

}  // namespace txops

#endif  // TARVEX_TXHOST_DRIFT_H_
