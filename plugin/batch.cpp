#include "plugin/batch.h"

#include <dlfcn.h>

#include <algorithm>
#include <optional>

#include "host/ipbatch.h"
#include "lines/inverse.h"
#include "lines/line_split.h"
#include "plugin/exception.h"

namespace {

thread_local CommandBatch* current_batch = nullptr;

using CommitCheckedFn = int (*)(int, ipbatch_outcome_fn, void*);

// The host's checked commit, or nullptr on a host that lacks it.
CommitCheckedFn CommitChecked() {
  // Looked up at run time, so the plug-in still loads into a host without this symbol; the static
  // keeps the answer, nullptr included, for the life of the process.
  static const CommitCheckedFn fn = reinterpret_cast<CommitCheckedFn>(
      dlsym(RTLD_DEFAULT, "ipbatch_commit_checked"));
  return fn;
}

struct Outcome {
  int outcome;
  std::string line;
  std::string message;
};

void CollectOutcome(void* context, int outcome, const char* line,
                    const char* message) {
  // Copies both texts, so an Outcome does not depend on the host's pointers after the callback
  // returns; null becomes "".
  static_cast<std::vector<Outcome>*>(context)->push_back(
      {outcome, line != nullptr ? line : "",
       message != nullptr ? message : ""});
}

// The line that takes back `line` when it adds a rule or a chain, else "".
std::string UndoOf(const std::string& line) {
  return txlines::InverseLine(line).value_or("");
}

// The chain that `line` acts on, or "".
std::string ChainOf(const std::string& line) {
  txlines::SplitResult split = txlines::SplitWords(line);
  txlines::Command command = txlines::FindCommand(split);
  if (command.action == txlines::Action::kNone ||
      command.index + 1 >= split.words.size()) {
    return "";
  }
  return split.words[command.index + 1];
}

// Feeds `lines` to the executor and commits them in `mode`. With the host's
// checked commit: *checked true, the outcome of every line in queue order
// (the executor's promise), *plain_result the number of refused lines. On a
// host without it: *checked false, no outcomes, *plain_result the plain
// commit's result (0 or 1).
std::vector<Outcome> Apply(const std::vector<std::string>& lines, int mode,
                           bool* checked, int* plain_result) {
  for (const std::string& line : lines) ipbatch(line);
  std::vector<Outcome> outcomes;
  if (CommitCheckedFn fn = CommitChecked()) {
    *checked = true;
    *plain_result = fn(mode, CollectOutcome, &outcomes);
  } else {
    *checked = false;
    *plain_result = ipbatch("commit");
  }
  return outcomes;
}

std::string RefusedReason(size_t refused, size_t total, const std::string& line,
                          const std::string& message) {
  // With 1, 5, line L and message M this gives "1 of 5 rules refused: L: M"; an empty line or
  // message drops out together with its colon.
  std::string reason = std::to_string(refused) + " of " +
                       std::to_string(total) + " rules refused";
  if (!line.empty()) reason += ": " + line;
  if (!message.empty()) reason += ": " + message;
  return reason;
}

}  // namespace

CommandBatch::CommandBatch(BatchKind kind)
    : kind_(kind), previous_(current_batch) {
  current_batch = this;
}

// Batches on one thread must end in the reverse order of their construction, or the current
// pointer would go back to the wrong one.
CommandBatch::~CommandBatch() { current_batch = previous_; }

CommandBatch* CommandBatch::Current() { return current_batch; }

void CommandBatch::Queue(const std::string& line) {
  requested_.push_back(line);
  if (!origin_.empty()) {
    origins_[line] = origin_;
  } else {
    origins_.erase(line);
  }
  if (kind_ == BatchKind::kUnload && journal_taken_back_) return;
  queued_.push_back({line, UndoOf(line), kNoJournal});
}

const std::string& CommandBatch::OriginOf(const std::string& line) const {
  static const std::string kNone;
  auto found = origins_.find(line);
  return found == origins_.end() ? kNone : found->second;
}

void CommandBatch::TakeBack(const std::vector<std::string>& journal_lines,
                            const std::string& later_chain, int group) {
  journal_taken_back_ = true;
  for (const std::string& line : journal_lines) {
    const bool later = !later_chain.empty() && ChainOf(line) == later_chain;
    journal_.push_back({line, later ? Fate::kLater : Fate::kQueued, group});
    if (!later) {
      queued_.push_back({UndoOf(line), line, journal_.size() - 1});
    }
  }
}

void CommandBatch::QueueLater() {
  for (size_t i = 0; i < journal_.size(); ++i) {
    if (journal_[i].fate != Fate::kLater) continue;
    journal_[i].fate = Fate::kQueued;
    queued_.push_back({UndoOf(journal_[i].line), journal_[i].line, i});
  }
}

void CommandBatch::Refuse(const std::string& what) { refused_.push_back(what); }

std::vector<std::string> CommandBatch::TraceFor(
    const std::vector<std::string>& rebuilt) const {
  if (kind_ != BatchKind::kUnload || !journal_taken_back_) return rebuilt;
  std::vector<std::string> waiting;
  for (const Queued& q : queued_) {
    if (q.journal_index != kNoJournal) waiting.push_back(q.line);
  }
  std::vector<std::string> a = rebuilt;
  std::vector<std::string> b = waiting;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b ? rebuilt : waiting;
}

std::vector<std::string> CommandBatch::Outstanding(int group) const {
  std::vector<std::string> lines;
  for (const JournalLine& j : journal_) {
    if (j.fate != Fate::kGone && j.group == group) lines.push_back(j.line);
  }
  return lines;
}

std::vector<std::string> CommandBatch::InstalledAdds() const {
  std::vector<std::string> lines;
  for (const Applied& a : applied_) {
    if (!a.taken_back && !a.undo.empty()) lines.push_back(a.line);
  }
  return lines;
}

std::vector<std::string> CommandBatch::QueuedAdds() const {
  std::vector<std::string> lines;
  for (const Queued& q : queued_) {
    if (q.journal_index == kNoJournal && !q.undo.empty()) {
      lines.push_back(q.line);
    }
  }
  return lines;
}

void CommandBatch::Commit() {
  if (observer_ != nullptr) {
    Status ahead = observer_->BeforeCommit(*this);
    if (!ahead.ok()) throw Exception(ahead.reason());
  }
  std::vector<Queued> queued;
  queued.swap(queued_);
  std::vector<std::string> refused;
  refused.swap(refused_);
  const size_t total = queued.size() + refused.size();

  if (kind_ == BatchKind::kLoad && !refused.empty()) {
    // Nothing of this commit is applied: the whole commit is refused.
    throw Exception(RefusedReason(refused.size(), total, refused.front(), ""));
  }

  std::vector<std::string> lines;
  lines.reserve(queued.size());
  for (const Queued& q : queued) lines.push_back(q.line);
  bool checked = false;
  int result = 0;
  std::vector<Outcome> outcomes = Apply(
      lines,
      kind_ == BatchKind::kLoad ? IPBATCH_ALL_OR_NOTHING : IPBATCH_BEST_EFFORT,
      &checked, &result);

  // The outcome of every queued line, by its index in the queue. A host
  // without outcomes: every line counts as applied, so that an undo takes
  // back all of them (and a journal keeps listing its lines).
  std::vector<int> state(queued.size(),
                         checked ? IPBATCH_NOT_APPLIED : IPBATCH_APPLIED);
  size_t refused_count = refused.size();
  const Outcome* first_refusal = nullptr;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (i < state.size()) state[i] = outcomes[i].outcome;
    if (outcomes[i].outcome == IPBATCH_REFUSED) {
      ++refused_count;
      if (first_refusal == nullptr) first_refusal = &outcomes[i];
    }
  }
  if (!checked && result != 0 && refused_count == 0) refused_count = 1;
  if (checked && refused_count == 0 && result > 0) {
    refused_count = size_t(result);
  }

  const bool load_refused = kind_ == BatchKind::kLoad && refused_count > 0;
  for (size_t i = 0; i < queued.size(); ++i) {
    const Queued& q = queued[i];
    const int s = state[i];
    if (s == IPBATCH_APPLIED) {
      applied_.push_back({q.line, q.undo, q.journal_index != kNoJournal});
    }
    if (s == IPBATCH_ABSENT) met_absent_ = true;
    if (q.journal_index != kNoJournal) {
      // A host without outcomes cannot tell a delete applied from one
      // refused: its journal line may still be there.
      const bool gone =
          checked && (s == IPBATCH_APPLIED || s == IPBATCH_ABSENT);
      journal_[q.journal_index].fate = gone ? Fate::kGone : Fate::kStillThere;
    }
  }

  if (load_refused) {
    // A line the executor could not take back again stays APPLIED: the
    // record keeps it, so that the command's undo tries once more.
    if (!checked) {
      throw Exception(
          "some of " + std::to_string(total) +
          " rules refused (the executor's report on standard error names "
          "them)");
    }
    throw Exception(RefusedReason(refused_count, total,
                                  first_refusal ? first_refusal->line : "",
                                  first_refusal     ? first_refusal->message
                                  : refused.empty() ? ""
                                                    : refused.front()));
  }
  if (refused_count > 0) {
    const std::string reason =
        first_refusal != nullptr
            ? RefusedReason(refused_count, total, first_refusal->line,
                            first_refusal->message)
            : RefusedReason(refused_count, total,
                            refused.empty() ? "" : refused.front(), "");
    failure_ = failure_.empty() ? reason : failure_ + "; " + reason;
  }
  if (observer_ != nullptr) {
    Status after = observer_->AfterCommit(*this);
    if (!after.ok()) {
      if (kind_ == BatchKind::kLoad) throw Exception(after.reason());
      failure_ =
          failure_.empty() ? after.reason() : failure_ + "; " + after.reason();
    }
  }
}

Status CommandBatch::Undo() {
  std::vector<std::string> lines;
  std::vector<size_t> journal_of;  // for each line, its journal index
  for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
    if (!it->taken_back && !it->undo.empty()) {
      lines.push_back(it->undo);
      journal_of.push_back(kNoJournal);
    }
  }
  for (const Applied& a : applied_) {
    if (!a.taken_back) continue;
    lines.push_back(a.undo);
    journal_of.push_back(kNoJournal);
    for (size_t i = 0; i < journal_.size(); ++i) {
      if (journal_[i].line == a.undo && journal_[i].fate == Fate::kGone) {
        journal_of.back() = i;
        break;
      }
    }
  }
  applied_.clear();
  queued_.clear();
  refused_.clear();
  if (lines.empty()) return Status();
  bool checked = false;
  int result = 0;
  std::vector<Outcome> outcomes =
      Apply(lines, IPBATCH_BEST_EFFORT, &checked, &result);
  size_t refused = 0;
  const Outcome* first = nullptr;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (o.outcome != IPBATCH_REFUSED) {
      // A journal line put back is there again.
      if (i < journal_of.size() && journal_of[i] != kNoJournal) {
        journal_[journal_of[i]].fate = Fate::kStillThere;
      }
      continue;
    }
    ++refused;
    if (first == nullptr) first = &o;
  }
  if (refused == 0 && !(checked ? result > 0 : result != 0)) return Status();
  return Status::Error("undo incomplete, " +
                       RefusedReason(refused != 0 ? refused : size_t(1),
                                     lines.size(), first ? first->line : "",
                                     first ? first->message : ""));
}

void QueueLine(const std::string& line) {
  if (CommandBatch* batch = CommandBatch::Current()) {
    batch->Queue(line);
  } else {
    ipbatch(line);
  }
}

void SetLineOrigin(const std::string& origin) {
  if (CommandBatch* batch = CommandBatch::Current()) batch->SetOrigin(origin);
}

std::vector<std::string> TraceLinesFor(
    const std::vector<std::string>& rebuilt) {
  if (CommandBatch* batch = CommandBatch::Current()) {
    return batch->TraceFor(rebuilt);
  }
  return rebuilt;
}

int CommitLines() {
  if (CommandBatch* batch = CommandBatch::Current()) {
    batch->Commit();
    // Zero says nothing about refusals here: a load has thrown by now, and an unload keeps them in
    // failure().
    return 0;
  }
  return ipbatch("commit");
}
