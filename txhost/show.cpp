// txhost show ADDRESS|USER and txhost purge ADDRESS: what is installed for
// one address in the gateway's chains and its journals, and its removal.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/dry_run.h"
#include "state/boot_id.h"
#include "state/journal.h"
#include "state/locks.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/own_state.h"

namespace txops {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct JournalFile {
  std::string path;
  txstate::Journal journal;
};

// The user journals in the journal folder for which `keep` holds, sorted
// by file name. Files that are not journals are reported on stderr and
// skipped; a missing folder holds none.
template <typename Keep>
std::vector<JournalFile> UserJournals(Keep keep) {
  std::vector<std::string> names;
  const std::string dir = txstate::JournalDir();
  if (std::unique_ptr<DIR, DirCloser> d{opendir(dir.c_str())}) {
    while (dirent* entry = readdir(d.get())) {
      std::string name = entry->d_name;
      if (name.rfind("user_", 0) != 0) continue;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        continue;
      }
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<JournalFile> found;
  for (const std::string& name : names) {
    JournalFile file{dir + "/" + name, {}};
    StatusOr<std::optional<txstate::Journal>> read =
        txstate::ReadJournalFile(file.path);
    if (!read.ok()) {
      std::fprintf(stderr, "txhost: skipped %s\n", read.reason().c_str());
      continue;
    }
    if (!read->has_value()) continue;
    file.journal = std::move(**read);
    if (keep(file.journal)) found.push_back(std::move(file));
  }
  return found;
}

std::vector<JournalFile> JournalsOfAddress(const std::string& address) {
  return UserJournals(
      [&](const txstate::Journal& j) { return j.address == address; });
}

void PrintJournal(const JournalFile& file, const std::string& boot) {
  std::printf("journal %s:\n", file.path.c_str());
  const txstate::Journal& j = file.journal;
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

// Prints the rules of the six chains that name `address`; false, with a
// message on stderr, when a table cannot be read.
bool PrintRules(const std::string& address) {
  std::printf("rules for %s in the gateway's chains:\n", address.c_str());
  int shown = 0;
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error);
    if (!saved) {
      std::fprintf(stderr, "txhost show: %s\n", error.c_str());
      return false;
    }
    for (const GatewayChain& c : GatewayChains()) {
      if (std::string(c.table) != table) continue;
      for (const std::string& rule : saved->rules) {
        if (RuleChain(rule) == c.chain && Mentions(rule, address)) {
          std::printf("  %-7s %s\n", table, rule.c_str());
          ++shown;
        }
      }
    }
  }
  if (shown == 0) std::printf("  (none)\n");
  return true;
}

}  // namespace

int RunShow(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fprintf(stderr, "usage: txhost show ADDRESS|USER\n");
    return 2;
  }
  const std::string& who = args[0];
  const std::string& boot = txstate::BootId();
  std::vector<JournalFile> journals;
  std::vector<std::string> addresses;
  if (LooksLikeAddress(who)) {
    journals = JournalsOfAddress(who);
    addresses.push_back(who);
  } else {
    journals =
        UserJournals([&](const txstate::Journal& j) { return j.user == who; });
    for (const JournalFile& file : journals) {
      if (std::find(addresses.begin(), addresses.end(), file.journal.address) ==
          addresses.end()) {
        addresses.push_back(file.journal.address);
      }
    }
    if (addresses.empty()) {
      std::fprintf(stderr,
                   "txhost show: no journal of user \"%s\" in %s; the user "
                   "is not logged in through this plug-in, or give the "
                   "address instead: txhost show ADDRESS\n",
                   who.c_str(), txstate::JournalDir().c_str());
      return 1;
    }
  }
  for (const std::string& address : addresses) {
    if (!PrintRules(address)) return 1;
  }
  if (journals.empty()) {
    std::printf("journal: none for %s in %s\n", who.c_str(),
                txstate::JournalDir().c_str());
  }
  for (const JournalFile& file : journals) PrintJournal(file, boot);
  return 0;
}

int RunPurge(const std::vector<std::string>& args) {
  if (args.size() != 1 || !LooksLikeAddress(args[0])) {
    std::fprintf(stderr,
                 "usage: txhost purge ADDRESS (an address a.b.c.d or a range "
                 "a.b.c.d-e.f.g.h, as the user logged in with)\n");
    return 2;
  }
  const std::string& address = args[0];
  std::string error;
  // The same lock as a login and a logout of this address, so that purge
  // never removes rules that a running login is adding. A dry run makes
  // no state folder: it locks only when the folder is there.
  txstate::StateLock lock;
  bool need_lock = !TarvexDryRun() || IsFolder(txstate::LockDir());
  if (need_lock) {
    ::Status ready = TarvexDryRun() ? ::Status() : txstate::EnsureStateDirs();
    if (ready.ok()) {
      ready = lock.Acquire(txstate::AddressLockName(address), OwnLockWait());
    }
    if (!ready.ok()) {
      error = ready.reason();
      std::fprintf(stderr,
                   "txhost purge: %s (run as the gateway's daemon user, or "
                   "as root)\n",
                   error.c_str());
      return 1;
    }
  }

  int removed_rules = 0;
  for (const char* table : {"filter", "mangle"}) {
    std::optional<SavedTable> saved = SaveTable(table, &error);
    if (!saved) {
      std::fprintf(stderr, "txhost purge: %s\n", error.c_str());
      return 1;
    }
    std::string body;
    std::vector<std::string> removed;
    for (const std::string& rule : saved->rules) {
      if (IsUserChain(RuleChain(rule)) && SourceIs(rule, address)) {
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
      return 1;
    }
    for (const std::string& rule : removed) {
      std::printf("purge: %s %-7s %s\n", TarvexDryRun() ? "would remove" : "removed",
                  table, rule.c_str());
    }
    removed_rules += static_cast<int>(removed.size());
  }

  int removed_journals = 0;
  for (const JournalFile& file : JournalsOfAddress(address)) {
    if (TarvexDryRun()) {
      std::printf("dry-run: remove %s\n", file.path.c_str());
    } else if (::Status removed = txstate::RemoveJournalFile(file.path);
               !removed.ok()) {
      std::fprintf(stderr, "txhost purge: %s\n", removed.reason().c_str());
      return 1;
    }
    std::printf("purge: %s journal %s\n", TarvexDryRun() ? "would remove" : "removed",
                file.path.c_str());
    ++removed_journals;
  }
  std::printf(
      "purge: %s: %d rule(s) and %d journal(s) %s\n", address.c_str(),
      removed_rules, removed_journals,
      TarvexDryRun() ? "would be removed (dry run: nothing changed)" : "removed");
  return 0;
}

}  // namespace txops
