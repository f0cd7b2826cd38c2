// txhost verify [--json] [--repair [--dry-run]]: the journals against the
// gateway's six chains, and the repair of what differs.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/dry_run.h"
#include "state/journal.h"
#include "state/locks.h"
#include "state/state_dirs.h"
#include "txhost/check.h"
#include "txhost/drift.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/own_state.h"

namespace txops {

namespace {

const char kUsage[] = "usage: txhost verify [--json] [--repair [--dry-run]]\n";

const char kOrphanNote[] =
    "no journal lists it: an older version's leftover or an administrator's "
    "own rule";

// The rules of the six chains by table; nullopt, with *error, when a table
// cannot be listed.
std::optional<ChainListing> ListSixChains(std::string* error) {
  ChainListing listing;
  for (const char* table : {"filter", "mangle"}) {
    std::optional<SavedTable> saved = SaveTable(table, error);
    // A listing with one table only is given up whole: the rules of the other would look missing
    // from the chains.
    if (!saved) return std::nullopt;
    std::vector<std::string>& rules = listing[table];
    for (const std::string& rule : saved->rules) {
      const std::string chain = RuleChain(rule);
      for (const GatewayChain& gc : GatewayChains()) {
        // The chain's name alone does not decide, as the table must match too; the break keeps a
        // rule from being added twice.
        if (gc.table == std::string(table) && chain == gc.chain) {
          rules.push_back(rule);
          break;
        }
      }
    }
  }
  return listing;
}

// Every journal of the journal folder, by name; those that cannot be read
// go to *errors.
std::vector<NamedJournal> ReadJournals(std::vector<std::string>* errors) {
  std::vector<NamedJournal> journals;
  for (const std::string& name : JournalNames()) {
    StatusOr<std::optional<txstate::Journal>> read =
        txstate::ReadJournalFile(txstate::JournalDir() + "/" + name);
    // One unreadable journal does not stop the others. Its reason later turns the verdict to 2,
    // while a read that succeeds without a journal adds neither an entry nor an error.
    if (!read.ok()) {
      errors->push_back(read.reason());
    } else if (read->has_value()) {
      journals.push_back({name, std::move(**read)});
    }
  }
  return journals;
}

// Who a journal is of, for messages.
std::string Owner(const NamedJournal& j) {
  if (j.name == txstate::kStaticJournal) return "the static filter";
  if (j.name == txstate::kMarksJournal) return "the traffic-class marks";
  const std::string where =
      j.journal.address.empty() ? "MAC " + j.journal.mac : j.journal.address;
  return "user " + j.journal.user + " at " + where;
}

// The command that settles an unconfirmed journal.
std::string SettleCommand(const NamedJournal& j) {
  if (j.name == txstate::kStaticJournal) return "unloadstaticrules";
  if (j.name == txstate::kMarksJournal) return "unloadmarkrules";
  const std::string& who =
      j.journal.address.empty() ? j.journal.mac : j.journal.address;
  // An empty address or MAC is written as "-t". For user dave with no address and MAC
  // 00:16:3e:00:00:28 this gives "unloaduserrules -u dave -p -t -m 00:16:3e:00:00:28", and purge
  // gets the MAC.
  return "the user's logout (unloaduserrules -u " + j.journal.user + " -p " +
         (j.journal.address.empty() ? "-t" : j.journal.address) + " -m " +
         (j.journal.mac.empty() ? "-t" : j.journal.mac) + ") or txhost purge " +
         who;
}

// An unconfirmed journal is drift even when all its lines stand. Lines in d.unknown do not count
// here; Verdict weighs them apart.
bool HasDrift(const NamedJournal& j, const JournalDrift& d) {
  return !d.missing.empty() || !j.journal.confirmed;
}

// 0 when the chains and journals agree, 1 on drift, 2 when it cannot tell.
int Verdict(const std::vector<NamedJournal>& journals, const Drift& drift,
            const std::vector<std::string>& errors) {
  // drift.journals runs parallel to journals, so both are read at the same index. Not knowing
  // outweighs a difference: one unreadable journal and three orphans give 2, not 1.
  bool unknown = !errors.empty();
  bool differs = !drift.orphans.empty();
  for (size_t i = 0; i < journals.size(); ++i) {
    unknown = unknown || !drift.journals[i].unknown.empty();
    differs = differs || HasDrift(journals[i], drift.journals[i]);
  }
  return unknown ? 2 : differs ? 1 : 0;
}

void PrintText(const std::vector<NamedJournal>& journals, const Drift& drift,
               const std::vector<std::string>& errors) {
  size_t missing = 0;
  for (size_t i = 0; i < journals.size(); ++i) {
    const NamedJournal& j = journals[i];
    const JournalDrift& d = drift.journals[i];
    // A confirmed journal with missing or unknown lines gets no headline, only the lines below; an
    // unconfirmed one gets both.
    if (!j.journal.confirmed) {
      std::printf(
          "verify: %s (%s): unconfirmed, a command died before it was "
          "final; %zu of its rule(s) stand; run %s\n",
          j.name.c_str(), Owner(j).c_str(), d.present.size(),
          SettleCommand(j).c_str());
    } else if (d.missing.empty() && d.unknown.empty()) {
      std::printf("verify: %s (%s): agrees, %zu rule(s)\n", j.name.c_str(),
                  Owner(j).c_str(), d.present.size());
    }
    for (const std::string& line : d.missing) {
      std::printf("verify: %s: missing from the chains: %s\n", j.name.c_str(),
                  line.c_str());
    }
    for (const std::string& line : d.unknown) {
      std::printf("verify: %s: cannot tell whether it stands: %s\n",
                  j.name.c_str(), line.c_str());
    }
    missing += d.missing.size();
  }
  for (const OrphanRule& o : drift.orphans) {
    std::printf("verify: orphan %s %s (%s)\n", o.table.c_str(), o.rule.c_str(),
                kOrphanNote);
  }
  for (const std::string& e : errors) {
    std::printf("verify: cannot tell: %s\n", e.c_str());
  }
  // Ordered by Verdict's result, 0 to 2; a change to those numbers must reach this table and
  // kResults in PrintJson.
  static const char* const kVerdicts[] = {"agree", "drift", "cannot tell"};
  std::printf(
      "verify: %s: %zu journal(s), %zu missing line(s), %zu orphan rule(s)\n",
      kVerdicts[Verdict(journals, drift, errors)], journals.size(), missing,
      drift.orphans.size());
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so no trailing comma arises: two items
    // give [A, B], none gives [].
    text += (i == 0 ? "" : ", ") + JsonString(items[i]);
  }
  return text + "]";
}

void PrintJson(const std::vector<NamedJournal>& journals, const Drift& drift,
               const std::vector<std::string>& errors) {
  static const char* const kResults[] = {"agree", "drift", "unknown"};
  std::printf("{\"result\": \"%s\", \"journals\": [",
              kResults[Verdict(journals, drift, errors)]);
  for (size_t i = 0; i < journals.size(); ++i) {
    const NamedJournal& j = journals[i];
    const JournalDrift& d = drift.journals[i];
    // The strings behind these c_str() calls are temporaries that live until the printf statement
    // ends, so the pointers hold only within it. JsonString brings the quotes itself, which lets
    // null stand bare in the same %s.
    std::printf(
        "%s\n  {\"key\": %s, \"user\": %s, \"confirmed\": %s, \"present\": "
        "%zu, \"missing\": %s, \"unknown\": %s, \"run\": %s}",
        i == 0 ? "" : ",", JsonString(j.name).c_str(),
        j.journal.user.empty() ? "null" : JsonString(j.journal.user).c_str(),
        j.journal.confirmed ? "true" : "false", d.present.size(),
        JsonList(d.missing).c_str(), JsonList(d.unknown).c_str(),
        j.journal.confirmed ? "null" : JsonString(SettleCommand(j)).c_str());
  }
  std::printf("],\n \"orphans\": [");
  for (size_t i = 0; i < drift.orphans.size(); ++i) {
    const OrphanRule& o = drift.orphans[i];
    std::printf(
        "%s\n  {\"table\": %s, \"chain\": %s, \"rule\": %s, \"user_chain\": "
        "%s}",
        i == 0 ? "" : ",", JsonString(o.table).c_str(),
        JsonString(o.chain).c_str(), JsonString(o.rule).c_str(),
        o.user_chain ? "true" : "false");
  }
  std::printf("],\n \"errors\": %s}\n", JsonList(errors).c_str());
}

// Prints one commit, and runs it unless `dry_run`. False, with a message on
// stderr, when it was refused.
bool Commit(const std::string& what, const std::string& table,
            const std::vector<std::string>& lines, bool dry_run) {
  if (lines.empty()) return true;
  std::printf("verify: repair %s: %scommit *%s\n", what.c_str(),
              dry_run ? "would " : "", table.c_str());
  // The lines are framed as one iptables-restore table: for mangle, "*mangle", the lines, then
  // "COMMIT". They are thus put in together or, when one is refused, not at all.
  std::string input = "*" + table + "\n";
  for (const std::string& line : lines) {
    std::printf("  %s\n", line.c_str());
    input += line + "\n";
  }
  input += "COMMIT\n";
  if (dry_run) return true;
  std::string error;
  if (!RestoreNoflush(input, &error)) {
    std::fprintf(stderr,
                 "txhost verify: the repair of %s was refused, the %s table "
                 "is as it was: %s\n",
                 what.c_str(), table.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Under the journal's lock, with the chains and the journal read again:
// takes back its present lines and re-adds it in journal order (only the
// take-back for an unconfirmed one). False when it could not.
bool RepairJournal(const std::string& name, bool dry_run) {
  // Declared at function level, not in the block that acquires it, so that the object outlives the
  // second read, the listing and the commits.
  txstate::StateLock lock;
  const std::string path = txstate::JournalDir() + "/" + name;
  // The first read serves to find the lock, as LockOf takes the journal's content. A journal that
  // is gone by now counts as success, a failed read does not.
  StatusOr<std::optional<txstate::Journal>> read =
      txstate::ReadJournalFile(path);
  if (!read.ok() || !read->has_value()) return read.ok();
  // A dry run neither creates the state folders nor waits for the lock, and so goes on with the
  // first read.
  if (!dry_run && !TarvexDryRun()) {
    ::Status locked = txstate::EnsureStateDirs();
    if (locked.ok()) {
      locked = lock.Acquire(LockOf(name, **read), OwnLockWait());
    }
    if (!locked.ok()) {
      std::fprintf(stderr, "txhost verify: %s\n", locked.reason().c_str());
      return false;
    }
    read = txstate::ReadJournalFile(path);  // a command may have ended it
    if (!read.ok() || !read->has_value()) return read.ok();
  }
  std::string error;
  // Listed anew because the caller's listing dates from before the lock, and a command may have
  // changed the rules since.
  std::optional<ChainListing> listing = ListSixChains(&error);
  if (!listing) {
    std::fprintf(stderr, "txhost verify: %s\n", error.c_str());
    return false;
  }
  const NamedJournal journal{name, std::move(**read)};
  // A list of one journal gives one JournalDrift, hence the index 0 below. The orphans found here
  // are left unused, since the other journals are not part of the comparison.
  const Drift drift = CompareWithJournals(*listing, {journal});
  const JournalDrift& d = drift.journals[0];
  // Another command may have settled the drift in the meantime. An unconfirmed journal with none
  // of its lines standing has nothing to take back.
  if (!HasDrift(journal, d) ||
      (!journal.journal.confirmed && d.present.empty())) {
    return true;
  }
  bool ok = true;
  for (const auto& [table, lines] : RepairLines(journal.journal, d)) {
    // Commit stands before "&& ok" so that it runs for each table even after a refusal; the other
    // order would skip the rest.
    ok =
        Commit(name + " (" + Owner(journal) + ")", table, lines, dry_run) && ok;
  }
  return ok;
}

// Deletes the orphans of the user chains, one commit per table. The
// static and mark chains hold the administrator's own rules too: their
// orphans are only listed.
bool RemoveOrphans(const std::vector<OrphanRule>& orphans, bool dry_run) {
  std::map<std::string, std::vector<std::string>> deletes;
  for (const OrphanRule& o : orphans) {
    if (o.user_chain) deletes[o.table].push_back("-D" + o.rule.substr(2));
  }
  bool ok = true;
  for (const auto& [table, lines] : deletes) {
    ok = Commit("the orphans", table, lines, dry_run) && ok;
  }
  return ok;
}

}  // namespace

// Compares, prints, and with --repair mends and compares again. Usage errors and a failed listing
// share the result 2 with "cannot tell".
int RunVerify(const std::vector<std::string>& args) {
  bool json = false, repair = false, dry_run = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--repair") {
      repair = true;
    } else if (arg == "--dry-run") {
      dry_run = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (dry_run && !repair) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The chains first, then the journals: a command writes its journal ahead
  // of its commit, so every rule listed has its journal by then.
  std::string error;
  std::optional<ChainListing> listing = ListSixChains(&error);
  if (!listing) {
    std::fprintf(stderr,
                 "txhost verify: cannot tell whether the chains and the "
                 "journals agree: %s\n",
                 error.c_str());
    // A reader of the JSON still gets a whole object on stdout, with the same four top-level keys
    // as PrintJson's.
    if (json) {
      std::printf(
          "{\"result\": \"unknown\", \"journals\": [], \"orphans\": [],\n "
          "\"errors\": %s}\n",
          JsonList({error}).c_str());
    }
    return 2;
  }
  std::vector<std::string> errors;
  std::vector<NamedJournal> journals = ReadJournals(&errors);
  const Drift drift = CompareWithJournals(*listing, journals);
  if (json) {
    PrintJson(journals, drift, errors);
  } else {
    PrintText(journals, drift, errors);
  }
  const int verdict = Verdict(journals, drift, errors);
  if (!repair || verdict == 0) return verdict;

  bool ok = true;
  for (size_t i = 0; i < journals.size(); ++i) {
    if (HasDrift(journals[i], drift.journals[i])) {
      // Only the name is handed on: RepairJournal reads the journal again under its lock, as this
      // copy may be stale by then.
      ok = RepairJournal(journals[i].name, dry_run) && ok;
    }
  }
  ok = RemoveOrphans(drift.orphans, dry_run) && ok;
  if (dry_run) {
    std::printf("verify: dry run: nothing changed\n");
    return verdict;
  }
  if (!ok) return verdict;
  // What stands now.
  std::optional<ChainListing> after = ListSixChains(&error);
  if (!after) return 2;
  errors.clear();
  journals = ReadJournals(&errors);
  // The exit code now speaks of the state after the repair: a successful one may still end in 1,
  // for example when an orphan outside the user chains was only listed.
  const int now =
      Verdict(journals, CompareWithJournals(*after, journals), errors);
  std::printf("verify: after the repair: %s\n", now == 0   ? "agree"
                                                : now == 1 ? "drift"
                                                           : "cannot tell");
  return now;
}

}  // namespace txops
