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
  names.push_back(txstate::kStaticJournal);
  names.push_back(txstate::kMarksJournal);
  std::vector<NamedJournal> journals;
  for (const std::string& name : names) {
    NamedJournal j{dir + "/" + name, {}};
    std::string error;
    int read = txstate::ReadJournalFile(j.path, &j.journal, &error);
    if (read < 0) skipped->push_back(error);
    if (read > 0) journals.push_back(std::move(j));
  }
  return journals;
}

std::vector<OriginRow> RowsOfLine(const txstate::Journal&, size_t) {
  return {};
}

Origin FindOrigin(const RuleRef& rule, const std::vector<NamedJournal>& all) {
  Origin origin;
  for (const NamedJournal& named : all) {
    const txstate::Journal& j = named.journal;
    for (size_t i = 0; i < j.lines.size(); ++i) {
      if (!SameRule(rule.table, rule.rule, j.lines[i])) continue;
      std::string base = named.path.substr(named.path.rfind('/') + 1);
      if (base == txstate::kStaticJournal) {
        origin.kind = "static";
      } else if (base == txstate::kMarksJournal) {
        origin.kind = "marks";
      } else {
        origin.kind = rule.chain == "proxyinput" ? "proxy" : "user";
        origin.user = j.user;
        origin.address = j.address;
      }
      origin.journal = named.path;
      origin.rows = RowsOfLine(j, i);
      return origin;
    }
  }
  return origin;
}

}  // namespace txexplain
