// txhost purge WHO: every user rule, journal and l7rule row of an address,
// a range, a MAC or a user, removed under the sessions' locks, and with
// CUT_CONNECTIONS on their connection tracking entries deleted.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/dry_run.h"
#include "state/journal.h"
#include "state/locks.h"
#include "state/state_dirs.h"
#include "txhost/cut.h"
#include "txhost/db_module.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/own_state.h"
#include "txhost/subject.h"

namespace txops {

namespace {

const char kUsage[] =
    "usage: txhost purge ADDRESS|MAC|USER (an address a.b.c.d or a range "
    "a.b.c.d-e.f.g.h as the user logged in with, a MAC of a login by MAC "
    "alone, or a user name with journals)\n";

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The locks of `subjects` (each name once, in ascending order, as the
// logins take them), the ones a login and a logout of them take, so that
// purge never removes rules that a running login is adding. A dry run
// makes no state folder: it locks only when the folder is there.
// Each waits at most LOCK_WAIT seconds, as the plug-in's commands do.
[[nodiscard]] ::Status LockAll(const std::vector<Subject>& subjects,
                               std::vector<txstate::StateLock>* locks) {
  if (TarvexDryRun() && !IsFolder(txstate::LockDir())) return ::Status();
  if (!TarvexDryRun()) {
    if (::Status ready = txstate::EnsureStateDirs(); !ready.ok()) return ready;
  }
  std::vector<std::string> names;
  for (const Subject& s : subjects) {
    names.push_back(txstate::AddressLockName(s.key()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    txstate::StateLock lock;
    if (::Status held = lock.Acquire(name, OwnLockWait()); !held.ok()) {
      return held;
    }
    locks->push_back(std::move(lock));
  }
  return ::Status();
}

// Removes the rules of `subject` from the user chains, one restore run per
// table. The number removed, or -1 with a message on stderr.
int RemoveRules(const Subject& subject) {
  int removed_rules = 0;
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error);
    if (!saved) {
      std::fprintf(stderr, "txhost purge: %s\n", error.c_str());
      return -1;
    }
    std::string body;
    std::vector<std::string> removed;
    for (const std::string& rule : saved->rules) {
      if (IsUserChain(RuleChain(rule)) && RuleOf(rule, subject)) {
        body += std::string("-D").append(rule, 2) + "\n";
        removed.push_back(rule);
      }
    }
    if (body.empty()) continue;
    std::string input = std::string("*").append(table) + "\n";
    input += body + "COMMIT\n";
    if (!RestoreNoflush(input, &error)) {
      std::fprintf(stderr,
                   "txhost purge: the %s table was left as it was: %s\n", table,
                   error.c_str());
      return -1;
    }
    for (const std::string& rule : removed) {
      std::printf("purge: %s %-7s %s\n",
                  TarvexDryRun() ? "would remove" : "removed", table,
                  rule.c_str());
    }
    removed_rules += static_cast<int>(removed.size());
  }
  return removed_rules;
}

// Removes the journals of `subject` in `journals`. The number removed, or
// -1 with a message on stderr.
int RemoveJournals(const Subject& subject,
                   const std::vector<JournalFile>& journals) {
  int removed = 0;
  for (const JournalFile& file : journals) {
    if (!(SubjectOf(file.journal) == subject)) continue;
    if (TarvexDryRun()) {
      std::printf("dry-run: remove %s\n", file.path.c_str());
    } else if (::Status gone = txstate::RemoveJournalFile(file.path);
               !gone.ok()) {
      std::fprintf(stderr, "txhost purge: %s\n", gone.reason().c_str());
      return -1;
    }
    std::printf("purge: %s journal %s\n",
                TarvexDryRun() ? "would remove" : "removed", file.path.c_str());
    ++removed;
  }
  return removed;
}

// Deletes the l7rule rows of the subjects with an address (a login by MAC
// alone keeps none) in one transaction; false with a message on stderr.
bool RemoveL7Rows(const std::vector<Subject>& subjects) {
  std::vector<std::string> addresses;
  for (const Subject& s : subjects) {
    if (!s.by_mac()) addresses.push_back(s.address);
  }
  if (addresses.empty()) return true;
  StatusOr<long> rows = DeleteL7Rule(addresses, TarvexDryRun());
  if (!rows.ok()) {
    std::fprintf(stderr,
                 "txhost purge: the l7rule rows were left as they were: %s\n",
                 rows.reason().c_str());
    return false;
  }
  std::string which;
  for (const std::string& a : addresses)
    which += (which.empty() ? "" : ", ") + a;
  std::printf("purge: %s: %ld l7rule row(s) %s\n", which.c_str(), *rows,
              TarvexDryRun() ? "would be deleted" : "deleted");
  return true;
}

}  // namespace

int RunPurge(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& who = args[0];
  StatusOr<txstate::OwnSettings> settings = ReadOwnSettings();
  if (!settings.ok()) {
    std::fprintf(stderr, "txhost purge: %s\n", settings.reason().c_str());
    return 1;
  }
  std::vector<JournalFile> journals = AllUserJournals();
  bool by_user = false;
  const std::vector<Subject> subjects = SubjectsOf(who, journals, &by_user);
  if (by_user && subjects.empty()) {
    std::fprintf(stderr,
                 "txhost purge: no journal of user \"%s\" in %s; give the "
                 "address or MAC the user logged in with instead\n",
                 who.c_str(), txstate::JournalDir().c_str());
    return 1;
  }

  std::vector<txstate::StateLock> locks;
  if (::Status locked = LockAll(subjects, &locks); !locked.ok()) {
    std::fprintf(stderr,
                 "txhost purge: %s (run as the gateway's daemon user, or "
                 "as root)\n",
                 locked.reason().c_str());
    return 1;
  }
  // Read again under the locks: a login may have written one meanwhile.
  journals = AllUserJournals();
  for (const Subject& subject : subjects) {
    const int rules = RemoveRules(subject);
    if (rules < 0) return 1;
    const int removed_journals = RemoveJournals(subject, journals);
    if (removed_journals < 0) return 1;
    std::printf("purge: %s: %d rule(s) and %d journal(s) %s\n",
                subject.text().c_str(), rules, removed_journals,
                TarvexDryRun() ? "would be removed (dry run: nothing changed)"
                               : "removed");
  }
  bool ok = RemoveL7Rows(subjects);
  for (const Subject& subject : subjects) {
    ::Status cut = CutConnectionsOf(subject.address, "purge", *settings);
    if (!cut.ok()) {
      std::fprintf(stderr, "txhost purge: %s\n", cut.reason().c_str());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace txops
