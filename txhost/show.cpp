// txhost show [--json] WHO: what is installed for an address, a range, a
// MAC or a user in the gateway's chains, and their journals.
#include <cstdio>
#include <string>
#include <vector>

#include "state/boot_id.h"
#include "state/journal.h"
#include "txhost/check.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/subject.h"

namespace txops {

namespace {

struct ShownRule {
  std::string table;
  std::string chain;
  std::string rule;
};

// The rules of the six chains that name `subject`, by table and chain
// order; false, with a message on stderr, when a table cannot be read.
bool RulesNaming(const Subject& subject, std::vector<ShownRule>* rules) {
  // Each table is saved once per call and its rules are gone through again for every chain in it.
  // The result is thus grouped by chain in the order of GatewayChains, whatever the order in the
  // saved table.
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error);
    if (!saved) {
      std::fprintf(stderr, "txhost show: %s\n", error.c_str());
      return false;
    }
    for (const GatewayChain& c : GatewayChains()) {
      // Building a std::string makes this compare the text and not two pointers.
      if (std::string(c.table) != table) continue;
      for (const std::string& rule : saved->rules) {
        // RuleNames is wider than the RuleOf that purge goes by, so show can list rules that purge
        // leaves alone: one with both -s a.b.c.d and --mac-source M is shown for M but is not
        // counted as M's own.
        if (RuleChain(rule) == c.chain && RuleNames(rule, subject)) {
          rules->push_back({table, c.chain, rule});
        }
      }
    }
  }
  return true;
}

// For the subjects, where the one of address and MAC that is not used is empty and becomes null.
// The journals' fields go through JsonString directly, so an empty one stays an empty string
// there.
std::string JsonOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

// `rules` runs parallel to `subjects`: rules[i] belongs to subjects[i], so both need the same
// length. `boot` is the present boot's ID, compared with the one in each journal.
void PrintText(const std::string& who, const std::vector<Subject>& subjects,
               const std::vector<std::vector<ShownRule>>& rules,
               const std::vector<JournalFile>& journals,
               const std::string& boot) {
  for (size_t i = 0; i < subjects.size(); ++i) {
    std::printf("rules for %s in the gateway's chains:\n",
                subjects[i].text().c_str());
    for (const ShownRule& r : rules[i]) {
      std::printf("  %-7s %s\n", r.table.c_str(), r.rule.c_str());
    }
    if (rules[i].empty()) std::printf("  (none)\n");
  }
  // Comes up for an address or a MAC; a user name without journals has already ended in RunShow.
  if (journals.empty()) {
    std::printf("journal: none for %s in %s\n", who.c_str(),
                txstate::JournalDir().c_str());
  }
  for (const JournalFile& file : journals) {
    const txstate::Journal& j = file.journal;
    std::printf("journal %s:\n", file.path.c_str());
    std::printf("  user %s, address %s, mac %s, %s\n", j.user.c_str(),
                j.address.c_str(), j.mac.c_str(),
                j.boot == boot
                    ? "written since the last boot"
                    : "from an earlier boot: its rules are taken back where "
                      "present by the next command for it, or by txhost "
                      "setup-chains");
    if (!j.confirmed) {
      std::printf(
          "  unconfirmed: written ahead of a commit that did not "
          "end; its next command takes back every line\n");
    }
    for (const std::string& line : j.lines) {
      std::printf("  line %s\n", line.c_str());
    }
  }
}

void PrintJson(const std::string& who, const std::vector<Subject>& subjects,
               const std::vector<std::vector<ShownRule>>& rules,
               const std::vector<JournalFile>& journals,
               const std::string& boot) {
  std::printf("{\"who\": %s, \"subjects\": [", JsonString(who).c_str());
  for (size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%s\n  {\"address\": %s, \"mac\": %s, \"rules\": [",
                i == 0 ? "" : ",", JsonOrNull(subjects[i].address).c_str(),
                JsonOrNull(subjects[i].mac).c_str());
    for (size_t k = 0; k < rules[i].size(); ++k) {
      const ShownRule& r = rules[i][k];
      std::printf("%s\n    {\"table\": %s, \"chain\": %s, \"rule\": %s}",
                  k == 0 ? "" : ",", JsonString(r.table).c_str(),
                  JsonString(r.chain).c_str(), JsonString(r.rule).c_str());
    }
    std::printf("]}");
  }
  std::printf("],\n \"journals\": [");
  for (size_t i = 0; i < journals.size(); ++i) {
    const txstate::Journal& j = journals[i].journal;
    std::printf(
        "%s\n  {\"file\": %s, \"user\": %s, \"address\": %s, \"mac\": %s, "
        "\"this_boot\": %s, \"confirmed\": %s, \"lines\": [",
        i == 0 ? "" : ",", JsonString(journals[i].path).c_str(),
        JsonString(j.user).c_str(), JsonString(j.address).c_str(),
        JsonString(j.mac).c_str(), j.boot == boot ? "true" : "false",
        j.confirmed ? "true" : "false");
    for (size_t k = 0; k < j.lines.size(); ++k) {
      std::printf("%s%s", k == 0 ? "" : ", ", JsonString(j.lines[k]).c_str());
    }
    std::printf("]}");
  }
  std::printf("]}\n");
}

}  // namespace

// --json may stand before or after WHO. Any other word counts as WHO, even an unknown option:
// --all alone is looked up as a user name, and beside an address it makes two words, which gives
// the usage text and 2.
int RunShow(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() != 1 || words[0].empty()) {
    std::fprintf(stderr, "usage: txhost show [--json] ADDRESS|MAC|USER\n");
    return 2;
  }
  const std::string& who = words[0];
  // Read once and used both to find the subjects and to pick the journals, so the two agree even
  // when a login writes a journal meanwhile.
  const std::vector<JournalFile> all = AllUserJournals();
  bool by_user = false;
  const std::vector<Subject> subjects = SubjectsOf(who, all, &by_user);
  // An address or a MAC gives exactly one subject, so past this check subjects[0] exists.
  if (by_user && subjects.empty()) {
    std::fprintf(stderr,
                 "txhost show: no journal of user \"%s\" in %s; the user "
                 "is not logged in through this plug-in, or give the "
                 "address instead (or the MAC): txhost show ADDRESS|MAC\n",
                 who.c_str(), txstate::JournalDir().c_str());
    return 1;
  }
  std::vector<JournalFile> journals;
  for (const JournalFile& file : all) {
    // By user name every journal of that user is kept, even one with neither address nor MAC,
    // which yields no subject. Otherwise normalised subjects are compared, so a journal that
    // records a.b.c.d/32 is found for a.b.c.d.
    bool keep = by_user ? file.journal.user == who
                        : SubjectOf(file.journal) == subjects[0];
    if (keep) journals.push_back(file);
  }
  std::vector<std::vector<ShownRule>> rules(subjects.size());
  for (size_t i = 0; i < subjects.size(); ++i) {
    // All tables are read before anything is printed, so a failure leaves stdout empty. Each
    // subject reads both tables anew: a user with 3 subjects costs 6 reads.
    if (!RulesNaming(subjects[i], &rules[i])) return 1;
  }
  const std::string boot = txstate::BootId();
  if (json) {
    PrintJson(who, subjects, rules, journals, boot);
  } else {
    PrintText(who, subjects, rules, journals, boot);
  }
  return 0;
}

}  // namespace txops
