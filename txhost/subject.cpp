/*
 * Works out whom a command-line word, a journal or a rule is about, so that the commands share one
 * notion of a subject. A subject holds an address or range, or a MAC when there is no address. A
 * caller reads the journals first and passes them in to turn a word into subjects, then tests
 * rules against each subject. Addresses and MACs are brought to one spelling on the way in,
 * because subjects are compared as plain text.
 */
#include "txhost/subject.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "lines/line_split.h"
#include "state/mac_key.h"
#include "txhost/gateway.h"

namespace txops {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A rule that cannot be split gives no words and so matches no MAC.
std::vector<std::string> Words(const std::string& rule) {
  txlines::SplitResult split = txlines::SplitWords(rule);
  return split.ok ? split.words : std::vector<std::string>{};
}

bool HasAddressSource(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "-s" || w == "--source" || w == "--src-range") return true;
  }
  return false;
}

bool MatchesMac(const std::vector<std::string>& words, const std::string& mac) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "--mac-source") continue;
    // "! --mac-source M" applies to every device but M, so it is not a rule of M.
    if (i > 0 && words[i - 1] == "!") continue;
    std::optional<std::string> value = NormalMac(words[i + 1]);
    if (value && *value == mac) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> NormalMac(const std::string& text) {
  return txstate::NormalisedMac(text);
}

// a.b.c.d/32 becomes a.b.c.d; ranges and other prefix lengths stay as they are. Nothing is checked
// here.
std::string NormalAddress(const std::string& text) {
  if (text.size() > 3 && text.compare(text.size() - 3, 3, "/32") == 0) {
    return text.substr(0, text.size() - 3);
  }
  return text;
}

// Sorted because readdir promises no order. A missing folder gives an empty list, and a journal
// that cannot be read is named on stderr and skipped, so one bad file does not hide the rest.
std::vector<JournalFile> AllUserJournals() {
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
    found.push_back(std::move(file));
  }
  return found;
}

// The address wins: a journal with both gives a subject without the MAC. A MAC that cannot be
// normalised is kept as written.
Subject SubjectOf(const txstate::Journal& journal) {
  Subject subject;
  subject.address = NormalAddress(journal.address);
  if (subject.address.empty()) {
    std::optional<std::string> mac = NormalMac(journal.mac);
    subject.mac = mac ? *mac : journal.mac;
  }
  return subject;
}

// Tries address, then MAC, then user name. `by_user` is set even when no journal matches, which
// lets callers tell an unknown user from an address. Two journals with one address give one
// subject.
std::vector<Subject> SubjectsOf(const std::string& who,
                                const std::vector<JournalFile>& journals,
                                bool* by_user) {
  *by_user = false;
  if (LooksLikeAddress(who)) return {Subject{NormalAddress(who), ""}};
  if (std::optional<std::string> mac = NormalMac(who)) {
    return {Subject{"", *mac}};
  }
  *by_user = true;
  std::vector<Subject> subjects;
  for (const JournalFile& file : journals) {
    if (file.journal.user != who) continue;
    Subject subject = SubjectOf(file.journal);
    if (subject.address.empty() && subject.mac.empty()) continue;
    if (std::find(subjects.begin(), subjects.end(), subject) ==
        subjects.end()) {
      subjects.push_back(subject);
    }
  }
  return subjects;
}

// A rule with both a MAC and a source address is not one of a login by MAC alone; without that
// test, purge by MAC would delete it too.
bool RuleOf(const std::string& rule, const Subject& subject) {
  if (!subject.by_mac()) return SourceIs(rule, subject.address);
  const std::vector<std::string> words = Words(rule);
  return MatchesMac(words, subject.mac) && !HasAddressSource(words);
}

bool RuleNames(const std::string& rule, const Subject& subject) {
  if (!subject.by_mac()) return Mentions(rule, subject.address);
  return MatchesMac(Words(rule), subject.mac);
}

}  // namespace txops
