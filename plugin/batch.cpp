#include "plugin/batch.h"

#include <dlfcn.h>

#include <deque>
#include <string_view>
#include <unordered_map>

#include "host/ipbatch.h"
#include "state/journal.h"
#include "plugin/exception.h"

namespace {

thread_local CommandBatch* current_batch = nullptr;

using CommitCheckedFn = int (*)(int, ipbatch_outcome_fn, void*);

// The host's checked commit, or nullptr on a host that lacks it.
CommitCheckedFn CommitChecked() {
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
  static_cast<std::vector<Outcome>*>(context)->push_back(
      {outcome, line != nullptr ? line : "",
       message != nullptr ? message : ""});
}

// Whether `line` adds a rule (its action word is -A or -I).
bool AddsRule(const std::string& line) {
  return txstate::InverseLine(line) != line;
}

// Feeds `lines` to the executor and commits them in `mode`. With the host's
// checked commit: *checked true, the outcome of every line in queue order,
// *plain_result the number of refused lines. On a host without it: *checked
// false, no outcomes, *plain_result the plain commit's result (0 or 1).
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

CommandBatch::~CommandBatch() { current_batch = previous_; }

CommandBatch* CommandBatch::Current() { return current_batch; }

void CommandBatch::Queue(const std::string& line) {
  requested_.push_back(line);
  if (kind_ == BatchKind::kUnload && journal_taken_back_) return;
  Queued q;
  q.line = line;
  if (AddsRule(line)) q.undo = txstate::InverseLine(line);
  queued_.push_back(std::move(q));
}

void CommandBatch::TakeBack(const std::vector<std::string>& journal_lines) {
  journal_taken_back_ = true;
  for (const std::string& line : journal_lines) {
    Queued q;
    q.line = txstate::InverseLine(line);
    q.undo = line;
    q.taken_back = true;
    queued_.push_back(std::move(q));
  }
}

void CommandBatch::Refuse(const std::string& what) { refused_.push_back(what); }

void CommandBatch::Commit() {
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

  auto record = [&](const Queued& q) {
    applied_.push_back({q.line, q.undo, q.taken_back});
  };

  if (!checked) {
    // A host without outcomes: every line counts as applied, so that an
    // undo takes back all of them.
    for (const Queued& q : queued) record(q);
    if (kind_ == BatchKind::kLoad && result != 0) {
      throw Exception(
          "some of " + std::to_string(total) +
          " rules refused (the executor's report on standard error names "
          "them)");
    }
    for (const std::string& what : refused) {
      if (failure_.empty()) failure_ = RefusedReason(1, total, what, "");
    }
    return;
  }

  // Match each outcome to its queued line, in order.
  std::unordered_map<std::string, std::deque<size_t>> by_line;
  for (size_t i = 0; i < queued.size(); ++i)
    by_line[queued[i].line].push_back(i);
  size_t refused_count = refused.size();
  const Outcome* first_refusal = nullptr;
  std::vector<int> state(queued.size(), IPBATCH_NOT_APPLIED);
  for (const Outcome& o : outcomes) {
    auto it = by_line.find(o.line);
    if (it != by_line.end() && !it->second.empty()) {
      state[it->second.front()] = o.outcome;
      it->second.pop_front();
    }
    if (o.outcome == IPBATCH_REFUSED) {
      ++refused_count;
      if (first_refusal == nullptr) first_refusal = &o;
    }
  }
  if (refused_count == 0 && result > 0) refused_count = size_t(result);

  if (kind_ == BatchKind::kLoad) {
    if (refused_count > 0) {
      // A line the executor could not take back again stays APPLIED: the
      // record keeps it, so that the command's undo tries once more.
      for (size_t i = 0; i < queued.size(); ++i) {
        if (state[i] == IPBATCH_APPLIED) record(queued[i]);
      }
      throw Exception(RefusedReason(
          refused_count, total, first_refusal ? first_refusal->line : "",
          first_refusal ? first_refusal->message : ""));
    }
    for (size_t i = 0; i < queued.size(); ++i) {
      if (state[i] == IPBATCH_APPLIED) record(queued[i]);
      if (state[i] == IPBATCH_ABSENT) met_absent_ = true;
    }
    return;
  }

  for (size_t i = 0; i < queued.size(); ++i) {
    if (state[i] == IPBATCH_APPLIED) record(queued[i]);
    if (state[i] == IPBATCH_ABSENT) met_absent_ = true;
    if (state[i] == IPBATCH_REFUSED && queued[i].taken_back) {
      kept_.push_back(queued[i].undo);
    }
  }
  if (refused_count > 0) {
    std::string reason;
    if (first_refusal != nullptr) {
      reason = RefusedReason(refused_count, total, first_refusal->line,
                             first_refusal->message);
    } else {
      reason = RefusedReason(refused_count, total,
                             refused.empty() ? "" : refused.front(), "");
    }
    failure_ = failure_.empty() ? reason : failure_ + "; " + reason;
  }
}

std::string CommandBatch::Undo() {
  std::vector<std::string> lines;
  for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
    if (!it->taken_back && !it->undo.empty()) lines.push_back(it->undo);
  }
  for (const Applied& a : applied_) {
    if (a.taken_back) lines.push_back(a.undo);
  }
  applied_.clear();
  queued_.clear();
  refused_.clear();
  if (lines.empty()) return "";
  bool checked = false;
  int result = 0;
  std::vector<Outcome> outcomes =
      Apply(lines, IPBATCH_BEST_EFFORT, &checked, &result);
  size_t refused = 0;
  const Outcome* first = nullptr;
  for (const Outcome& o : outcomes) {
    if (o.outcome != IPBATCH_REFUSED) continue;
    ++refused;
    if (first == nullptr) first = &o;
  }
  if (refused == 0 && !(checked ? result > 0 : result != 0)) return "";
  return "undo incomplete, " +
         RefusedReason(refused != 0 ? refused : size_t(1), lines.size(),
                       first ? first->line : "", first ? first->message : "");
}

void QueueLine(const std::string& line) {
  if (CommandBatch* batch = CommandBatch::Current()) {
    batch->Queue(line);
  } else {
    ipbatch(line);
  }
}

int CommitLines() {
  if (CommandBatch* batch = CommandBatch::Current()) {
    batch->Commit();
    return 0;
  }
  return ipbatch("commit");
}
