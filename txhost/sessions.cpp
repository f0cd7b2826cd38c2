// txhost sessions [--json]: every session the journals hold, with what the
// chains hold of it and its kernel counters, then what no journal holds
// (orphans).
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/boot_id.h"
#include "state/journal.h"
#include "txhost/check.h"
#include "txhost/db_module.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/subject.h"

namespace txops {

namespace {

// RunSessions gives each session a zero for every one of these, and PrintJson walks them in this
// order. PrintText spells out the same three, so a chain added or renamed here has to change there
// too.
const char* const kUserChains[] = {"useraccess", "proxyinput", "authmangle"};

// One rule of the user chains, with its counters.
struct ListedRule {
  std::string table;
  std::string chain;
  std::string rule;
  RuleCounters counters;
};

// One journal and what the gateway holds of it.
struct Session {
  JournalFile file;
  Subject subject;
  std::string key;    // the journal's file name
  std::string since;  // the journal's last write, UTC, ISO 8601
  bool this_boot = false;
  bool confirmed = true;             // its last command ended
  std::string layout;                // where its rules live ("shared")
  std::map<std::string, int> rules;  // per user chain
  RuleCounters counters;             // summed over its rules
  // Stays nullopt for a session by MAC alone even when the rows were read, since it has no address
  // to match them with; 0 means they were read and none matched.
  std::optional<long> l7rule;        // rows; nullopt when not read
};

// The session's start as the journal records it (format 2), or for a
// journal without it (format 1) the journal's last write; UTC, ISO 8601,
// "" when neither is known.
std::string Since(const JournalFile& file) {
  time_t when = static_cast<time_t>(file.journal.since);
  // A time of 0 or less counts as not recorded. If stat fails as well, for example because a
  // logout has just removed the journal, the start stays unknown but the session is still listed.
  if (when <= 0) {
    struct stat st;
    if (::stat(file.path.c_str(), &st) != 0) return "";
    when = st.st_mtime;
  }
  struct tm utc;
  if (gmtime_r(&when, &utc) == nullptr) return "";
  char text[32];
  // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined, so
  // they must not be used then. With a four-digit year it takes 20 characters and the closing
  // null.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return "";
  }
  return text;
}

// The rules of the three user chains, with counters; false with a message
// on stderr when a table cannot be listed.
bool ListUserRules(std::vector<ListedRule>* rules) {
  // Rules are appended table by table. When mangle fails after filter, the filter rules are
  // already in the vector, so a caller has to drop it on false.
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error, true);
    if (!saved) {
      std::fprintf(stderr, "txhost sessions: %s\n", error.c_str());
      return false;
    }
    for (size_t i = 0; i < saved->rules.size(); ++i) {
      const std::string chain = RuleChain(saved->rules[i]);
      if (!IsUserChain(chain)) continue;
      // Counters belong to rules by position. If fewer counters than rules came back, the rest
      // count as zero instead of being read past the end: with 5 rules and 3 counters, the last
      // two rules get zeros.
      RuleCounters counters =
          i < saved->counters.size() ? saved->counters[i] : RuleCounters{};
      rules->push_back({table, chain, saved->rules[i], counters});
    }
  }
  return true;
}

std::string JsonOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

// Writes one JSON object piece by piece; each comma goes before its element, so an empty list
// comes out as []. Text from journals, rules and the database goes through JsonString, as a bare
// quote in it would break the output.
void PrintJson(const std::vector<Session>& sessions,
               const std::vector<ListedRule>& orphans,
               const std::vector<std::pair<std::string, long>>& orphan_rows,
               const std::string& l7rule_error) {
  std::printf("{\"sessions\": [");
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Session& s = sessions[i];
    std::printf(
        "%s\n  {\"user\": %s, \"address\": %s, \"mac\": %s, \"key\": %s, "
        "\"since\": %s, \"this_boot\": %s, \"confirmed\": %s, \"layout\": %s, "
        "\"rules\": {",
        i == 0 ? "" : ",", JsonString(s.file.journal.user).c_str(),
        JsonOrNull(s.subject.address).c_str(),
        JsonOrNull(s.subject.mac).c_str(), JsonString(s.key).c_str(),
        JsonOrNull(s.since).c_str(), s.this_boot ? "true" : "false",
        s.confirmed ? "true" : "false", JsonString(s.layout).c_str());
    bool first = true;
    for (const char* chain : kUserChains) {
      // at() throws when the chain has no entry, so each session must come here with its zeros
      // filled in, as RunSessions does.
      std::printf("%s\"%s\": %d", first ? "" : ", ", chain, s.rules.at(chain));
      first = false;
    }
    // The string made by to_string lives until the printf call is over; its c_str() must not be
    // kept beyond that.
    std::printf("}, \"packets\": %llu, \"bytes\": %llu, \"l7rule\": %s}",
                s.counters.packets, s.counters.bytes,
                s.l7rule ? std::to_string(*s.l7rule).c_str() : "null");
  }
  std::printf("],\n \"orphan_rules\": [");
  for (size_t i = 0; i < orphans.size(); ++i) {
    const ListedRule& r = orphans[i];
    std::printf(
        "%s\n  {\"table\": %s, \"chain\": %s, \"rule\": %s, \"packets\": "
        "%llu, \"bytes\": %llu}",
        i == 0 ? "" : ",", JsonString(r.table).c_str(),
        JsonString(r.chain).c_str(), JsonString(r.rule).c_str(),
        r.counters.packets, r.counters.bytes);
  }
  std::printf("],\n \"orphan_l7rule\": [");
  for (size_t i = 0; i < orphan_rows.size(); ++i) {
    std::printf("%s\n  {\"userip\": %s, \"rows\": %ld}", i == 0 ? "" : ",",
                JsonString(orphan_rows[i].first).c_str(),
                orphan_rows[i].second);
  }
  std::printf("],\n \"l7rule_error\": %s}\n", JsonOrNull(l7rule_error).c_str());
}

void PrintText(const std::vector<Session>& sessions,
               const std::vector<ListedRule>& orphans,
               const std::vector<std::pair<std::string, long>>& orphan_rows,
               const std::string& l7rule_error) {
  for (const Session& s : sessions) {
    std::printf("session %s %s (journal %s, since %s, %s, %s, layout %s)\n",
                s.file.journal.user.c_str(), s.subject.text().c_str(),
                s.key.c_str(), s.since.c_str(),
                s.this_boot ? "this boot" : "an earlier boot",
                s.confirmed ? "confirmed" : "not confirmed", s.layout.c_str());
    std::printf(
        "  rules: useraccess %d, proxyinput %d, authmangle %d; %llu "
        "packets, %llu bytes; l7rule rows %s\n",
        s.rules.at("useraccess"), s.rules.at("proxyinput"),
        s.rules.at("authmangle"), s.counters.packets, s.counters.bytes,
        s.l7rule ? std::to_string(*s.l7rule).c_str() : "not read");
  }
  if (!orphans.empty()) {
    std::printf(
        "orphan rules (no journal holds their source: an older version's "
        "leftovers or an administrator's own rules):\n");
    for (const ListedRule& r : orphans) {
      std::printf("  %-7s %s\n", r.table.c_str(), r.rule.c_str());
    }
  }
  if (!orphan_rows.empty()) {
    std::printf("orphan l7rule rows (no journal holds their address):\n");
    for (const auto& [userip, rows] : orphan_rows) {
      std::printf("  %s: %ld row(s)\n", userip.c_str(), rows);
    }
  }
  if (!l7rule_error.empty()) {
    std::printf("l7rule: not read: %s\n", l7rule_error.c_str());
  }
  // Adds up rows, not addresses: two orphan addresses with 3 and 2 rows give 5, while the other
  // two totals count entries.
  long orphan_row_count = 0;
  for (const auto& row : orphan_rows) orphan_row_count += row.second;
  std::printf("sessions: %zu, orphan rules: %zu, orphan l7rule rows: %ld\n",
              sessions.size(), orphans.size(), orphan_row_count);
}

}  // namespace

// Gathers everything before it prints, so a failed run leaves no half-written JSON. Returns 2 for
// an unknown argument, 1 when a table cannot be listed, and 0 otherwise, even when the l7rule rows
// could not be read. It takes no lock, so a login or logout running meanwhile may be seen half
// done.
int RunSessions(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg != "--json") {
      std::fprintf(stderr, "usage: txhost sessions [--json]\n");
      return 2;
    }
    json = true;
  }
  std::vector<ListedRule> rules;
  // The rules are listed before the journals are read. As a journal is written ahead of its
  // commit, a login that finishes in between shows as a session without rules, not as orphan
  // rules.
  if (!ListUserRules(&rules)) return 1;
  ::StatusOr<std::vector<std::pair<std::string, long>>> rows = CountL7Rule();
  const std::string l7rule_error = rows.ok() ? "" : rows.reason();

  const std::string boot = txstate::BootId();
  std::vector<Session> sessions;
  for (JournalFile& file : AllUserJournals()) {
    Session s;
    s.subject = SubjectOf(file.journal);
    s.key = file.path.substr(file.path.rfind('/') + 1);
    s.since = Since(file);
    s.this_boot = file.journal.boot == boot;
    s.confirmed = file.journal.confirmed;
    s.layout = file.journal.layout;
    // Has to come after the lines that read `file`, because the move leaves its strings
    // unspecified.
    s.file = std::move(file);
    for (const char* chain : kUserChains) s.rules[chain] = 0;
    sessions.push_back(std::move(s));
  }
  std::vector<ListedRule> orphans;
  for (const ListedRule& r : rules) {
    bool held = false;
    // There is no break: a rule counts for every session it fits. Two journals with the same
    // subject both get a rule's 10 packets, so the sums over the sessions can exceed what the
    // chains counted.
    for (Session& s : sessions) {
      if (!RuleOf(r.rule, s.subject)) continue;
      held = true;
      ++s.rules[r.chain];
      s.counters.packets += r.counters.packets;
      s.counters.bytes += r.counters.bytes;
    }
    if (!held) orphans.push_back(r);
  }
  std::vector<std::pair<std::string, long>> orphan_rows;
  if (rows.ok()) {
    for (Session& s : sessions) {
      // Must come before the counting below, which adds to l7rule through the optional and so
      // needs a value in it.
      if (!s.subject.by_mac()) s.l7rule = 0;
    }
    for (const auto& [userip, count] : *rows) {
      bool held = false;
      for (Session& s : sessions) {
        // by_mac() is tested first because those sessions hold no count to add to. A row stored as
        // a.b.c.d/32 still finds the session of a.b.c.d.
        if (s.subject.by_mac() || s.subject.address != NormalAddress(userip)) {
          continue;
        }
        held = true;
        *s.l7rule += count;
      }
      if (!held) orphan_rows.push_back({userip, count});
    }
  }
  if (json) {
    PrintJson(sessions, orphans, orphan_rows, l7rule_error);
  } else {
    PrintText(sessions, orphans, orphan_rows, l7rule_error);
  }
  return 0;
}

}  // namespace txops
