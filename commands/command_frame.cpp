/*
 * Carries out a firewall command as a unit: a batch of rule lines, guarded by a lock and recorded
 * in an on-disk journal. Open takes the lock and hands the lines of a journal from the current
 * boot to the batch for removal. Finish then either records what a load applied or commits an
 * unload and cuts the journal down to what stayed behind. Abort undoes a load but still completes
 * an unload. Both endings work from the subject and journal that Open stored.
 */
#include "commands/command_frame.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_set>

#include "db/session.h"
#include "host/dry_run.h"
#include "host/ipbatch.h"

namespace {

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) {
    // Callers push results unconditionally, with "" meaning success, so empty entries must add no
    // separator: {"", "a", "", "b"} gives "a; b".
    if (p.empty()) continue;
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The chains a user's rules live in, by table.
struct UserChains {
  const char* table;
  std::vector<std::string> chains;
};
const UserChains kUserChains[] = {
    {"filter", {"useraccess", "proxyinput"}},
    {"mangle", {"authmangle"}},
};

void CollectLine(void* context, const char* line) {
  if (line != nullptr) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  }
}

// The running kernel's boot id: it cannot change while this process runs.
const std::string& ThisBoot() {
  static const std::string boot = txstate::BootId();
  return boot;
}

}  // namespace

bool AppliesNothing() { return TarvexAppliesNothing(); }

bool SourceIsExactly(const std::string& rule, const std::string& address) {
  const std::vector<std::string> w = Words(rule);
  const bool range = address.find('-') != std::string::npos;
  // Each flag is read together with the word after it. Writing the bound as i + 1 < size, not i <
  // size - 1, keeps an empty rule from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    const std::string& value = w[i + 1];
    if ((w[i] == "-s" || w[i] == "--source") &&
        (value == address || value == address + "/32")) {
      return true;
    }
    if (w[i] == "--src-range" &&
        (value == address || (!range && value == address + "-" + address))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> LeftoverRules(const std::string& address,
                                       std::string* error) {
  using ListRulesFn = int (*)(const char*, void (*)(void*, const char*), void*);
  // Looked up once among the symbols already loaded in the process. A host that does not export
  // the function gives null, and the check then reports nothing rather than an error.
  static const ListRulesFn list =
      reinterpret_cast<ListRulesFn>(dlsym(RTLD_DEFAULT, "ipbatch_list_rules"));
  std::vector<std::string> left;
  if (list == nullptr) return left;
  for (const UserChains& uc : kUserChains) {
    std::vector<std::string> rules;
    if (list(uc.table, CollectLine, &rules) != 0) {
      *error = std::string("cannot list the rules of table ") + uc.table;
      // One unreadable table does not stop the other from being checked; if both fail, *error
      // names the later one.
      continue;
    }
    for (const std::string& rule : rules) {
      const std::vector<std::string> w = Words(rule);
      if (w.size() < 2 || w[0] != "-A") continue;
      bool ours = false;
      for (const std::string& chain : uc.chains) ours = ours || w[1] == chain;
      if (ours && SourceIsExactly(rule, address)) left.push_back(rule);
    }
  }
  return left;
}

CommandFrame::CommandFrame(BatchKind kind) : kind_(kind), batch_(kind) {}

void CommandFrame::Open(const FrameSubject& subject) {
  subject_ = subject;
  opened_ = true;
  std::string error;
  const std::string path = txstate::JournalDir() + "/" + subject.journal_name;
  txstate::Journal journal;
  int found = 0;
  // A run that applies nothing writes nothing, not even the state folder:
  // without one there is no journal to preview, and nothing to lock against.
  struct stat state;
  if (AppliesNothing() && ::lstat(txstate::StateDir().c_str(), &state) != 0) {
    return;
  }
  // The order matters: the lock file needs its folder, and the journal may be read only under the
  // lock. A failure in the first two steps short-circuits, leaving found at 0.
  if (!txstate::EnsureStateDirs(&error) ||
      !lock_.Acquire(subject.lock_name, &error) ||
      (found = txstate::ReadJournalFile(path, &journal, &error)) < 0) {
    if (kind_ == BatchKind::kLoad) throw Exception(error);
    open_problem_ = error;
    std::fprintf(stderr, "sysrulesloader: %s; unloading without a journal\n",
                 error.c_str());
    // With journal_ unset, UpdateUnloadJournal will not touch the file that could not be used.
    return;
  }
  if (found == 0) return;
  if (journal.boot != ThisBoot()) {
    // netfilter did not survive the reboot that made this journal stale.
    if (!AppliesNothing()) txstate::RemoveJournalFile(path, &error);
    return;
  }
  // Kept after its lines go to the batch: an aborted load writes it back, and an unload derives
  // the shortened journal from it.
  journal_ = std::move(journal);
  batch_.TakeBack(journal_->lines);
}

std::vector<std::string> CommandFrame::JournalLinesTheRebuildLacks() const {
  std::vector<std::string> lacking;
  if (!journal_) return lacking;
  const std::unordered_set<std::string> rebuilt(batch_.requested().begin(),
                                                batch_.requested().end());
  for (const std::string& line : journal_->lines) {
    // The journal lists lines as they were applied while an unload requests their removal, so each
    // line is inverted before the lookup.
    if (rebuilt.count(txstate::InverseLine(line)) == 0) lacking.push_back(line);
  }
  return lacking;
}

void CommandFrame::UpdateUnloadJournal(std::vector<std::string>* problems) {
  if (!journal_ || AppliesNothing()) return;
  std::string error;
  const std::string path = txstate::JournalDir() + "/" + subject_.journal_name;
  // Leaving the file whole lets a later unload take the same lines back.
  if (batch_.pending()) return;  // its lines never reached the executor
  if (batch_.kept().empty()) {
    if (!txstate::RemoveJournalFile(path, &error)) problems->push_back(error);
    return;
  }
  // Copying keeps the boot id and user fields, so the shortened journal still passes the boot
  // check in Open.
  txstate::Journal rest = *journal_;
  rest.lines = batch_.kept();
  if (!txstate::WriteJournalFile(path, rest, &error))
    problems->push_back(error);
}

void CommandFrame::WriteLoadJournal() {
  // A command may call this early and Finish calls it again; the flag makes the second call do
  // nothing, so rules applied in between would go unrecorded. A load that applied no rules still
  // writes a journal, with no lines.
  if (journal_written_ || !opened_ || AppliesNothing()) return;
  txstate::Journal journal;
  journal.boot = ThisBoot();
  journal.user = subject_.user;
  journal.address = subject_.address;
  journal.mac = subject_.mac;
  for (const CommandBatch::Applied& a : batch_.applied()) {
    if (!a.taken_back) journal.lines.push_back(a.line);
  }
  std::string error;
  const std::string path = txstate::JournalDir() + "/" + subject_.journal_name;
  if (!txstate::WriteJournalFile(path, journal, &error)) {
    // Rules without a journal could not be taken back by a later unload, so they are undone here.
    // journal_written_ stays false, which tells Abort to leave the file alone.
    std::string more = batch_.Undo();
    throw Exception(error + (more.empty() ? "" : "; " + more));
  }
  journal_written_ = true;
}

void CommandFrame::Finish() {
  // Set before anything can throw: when an unload's Finish throws, the Abort that follows returns
  // "" and the same failures are not appended twice.
  done_ = true;
  if (kind_ == BatchKind::kLoad) {
    WriteLoadJournal();
    return;
  }

  std::vector<std::string> problems = {open_problem_};
  // Has to run before failure(), kept() and met_absent() are read, since they describe the outcome
  // of the commit.
  batch_.CommitPending();
  for (const std::string& line : JournalLinesTheRebuildLacks()) {
    std::printf(
        "removed as the journal lists it, not in the current policy: %s\n",
        line.c_str());
  }
  problems.push_back(batch_.failure());
  UpdateUnloadJournal(&problems);
  // Searches only when a rule was absent and no journal was read to account for it. Subjects
  // without an address skip the search.
  if (opened_ && !journal_ && batch_.met_absent() &&
      !subject_.address.empty() && !AppliesNothing()) {
    std::string error;
    std::vector<std::string> left = LeftoverRules(subject_.address, &error);
    problems.push_back(error);
    if (!left.empty()) {
      std::string text = std::to_string(left.size()) + " rules of " +
                         subject_.address +
                         " left behind (installed by an older version or "
                         "with an older policy; remove them by hand):";
      for (const std::string& rule : left) text += " " + rule + ";";
      // Drops the last ';', so two rules end the text as "r1; r2".
      text.pop_back();
      problems.push_back(text);
    }
  }
  const std::string failure = JoinProblems(problems);
  if (!failure.empty()) throw Exception(failure);
}

std::string CommandFrame::Abort() {
  if (done_ && kind_ == BatchKind::kUnload) return "";
  done_ = true;
  if (kind_ == BatchKind::kLoad) {
    std::vector<std::string> problems = {batch_.Undo()};
    if (journal_written_) {
      // The rules are back as Open found them: so is their journal.
      std::string error;
      const std::string path =
          txstate::JournalDir() + "/" + subject_.journal_name;
      const bool restored =
          journal_ ? txstate::WriteJournalFile(path, *journal_, &error)
                   : txstate::RemoveJournalFile(path, &error);
      if (!restored) problems.push_back(error);
    }
    return JoinProblems(problems);
  }
  std::vector<std::string> problems;
  // Unlike Finish, this neither traces journal lines nor looks for leftovers: the body may have
  // stopped halfway, and rules it never requested would be misreported.
  batch_.CommitPending();
  problems.push_back(batch_.failure());
  UpdateUnloadJournal(&problems);
  return JoinProblems(problems);
}

// Called from a catch block that is about to rethrow; a second Exception escaping here would
// replace the one that explains the failure.
void CommitWritesIfPossible() {
  try {
    CommitWrites();
  } catch (const Exception& e) {
    DoLog("%s\n", e.message.c_str());
  }
}
