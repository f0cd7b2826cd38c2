/*
 * Tells which journal an installed rule came from. ReadJournals loads the state folder's journals
 * in a fixed order; OriginIndex turns their lines into keys with LineKey and stores an Origin
 * under each; Find builds the RuleKey of an installed rule and looks it up. The match works only
 * because both keys use the same canonical form. The first line with a key wins, so the order of
 * the journals decides shared rules.
 */
#include "txhost/explain_origin.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

namespace txexplain {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<NamedJournal> ReadJournals(std::vector<std::string>* skipped) {
  const std::string dir = txstate::JournalDir();
  std::vector<std::string> names;
  if (std::unique_ptr<DIR, DirCloser> d{opendir(dir.c_str())}) {
    while (dirent* entry = readdir(d.get())) {
      std::string name = entry->d_name;
      bool user =
          name.rfind("user_", 0) == 0 &&
          !(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
      if (user) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  // Added after the sort, so that user journals stay ahead of these two.
  names.push_back(txstate::kStaticJournal);
  names.push_back(txstate::kMarksJournal);
  std::vector<NamedJournal> journals;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    StatusOr<std::optional<txstate::Journal>> read =
        txstate::ReadJournalFile(path);
    // A read that succeeds without a journal is passed over without a message.
    if (!read.ok()) {
      skipped->push_back(read.status().reason());
    } else if (read->has_value()) {
      journals.push_back({std::move(path), std::move(**read)});
    }
  }
  return journals;
}

std::optional<std::vector<OriginRow>> RowsOfLine(
    const txstate::Journal& journal, size_t index) {
  // origins may be shorter than lines, and an empty entry counts as no origin.
  if (index >= journal.origins.size() || journal.origins[index].empty()) {
    return std::nullopt;
  }
  return txstate::ParseOrigin(journal.origins[index]);
}

OriginIndex::OriginIndex(const std::vector<NamedJournal>& journals) {
  for (const NamedJournal& named : journals) {
    const txstate::Journal& j = named.journal;
    // Without a slash rfind gives npos, and adding 1 makes it 0: the whole path is the name.
    const std::string base = named.path.substr(named.path.rfind('/') + 1);
    for (size_t i = 0; i < j.lines.size(); ++i) {
      std::optional<std::string> key = LineKey(j.lines[i]);
      if (!key || origins_.count(*key) != 0) continue;
      Origin origin;
      if (base == txstate::kStaticJournal) {
        origin.kind = "static";
      } else if (base == txstate::kMarksJournal) {
        origin.kind = "marks";
      } else {
        // The key starts "TABLE\n-A CHAIN ".
        bool proxy = key->find("\n-A proxyinput ") != std::string::npos;
        origin.kind = proxy ? "proxy" : "user";
        origin.user = j.user;
        origin.address = j.address;
      }
      origin.journal = named.path;
      if (std::optional<std::vector<OriginRow>> rows = RowsOfLine(j, i)) {
        origin.rows = std::move(*rows);
        origin.rows_known = true;
      }
      origins_.emplace(std::move(*key), std::move(origin));
    }
  }
}

Origin OriginIndex::Find(const RuleRef& rule) const {
  auto found = origins_.find(RuleKey(rule.table, rule.rule));
  return found == origins_.end() ? Origin() : found->second;
}

}  // namespace txexplain
