// The per-command batch: every iptables line a command applies goes through
// it, and it keeps the one record of what was applied and of the journal
// lines it takes back, which serves the undo of a failed load and the
// journal (written ahead of every commit and after it) alike.
#ifndef TARVEX_PLUGIN_BATCH_H_
#define TARVEX_PLUGIN_BATCH_H_

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/status.h"

// How a command's commits treat a refused line.
enum class BatchKind {
  kLoad,    // all or nothing: a refused line fails the command (Exception)
  kUnload,  // best effort: every other line applied, the refusal remembered
};

class CommandBatch {
 public:
  // One applied line, and the line that takes it back ("" for a delete
  // that needs no undo).
  struct Applied {
    std::string line;
    std::string undo;
    bool taken_back = false;  // the delete of a journal line
  };

  // Told about every commit, before the executor sees its lines and after
  // it has applied them (the command's journal).
  class Observer {
   public:
    virtual ~Observer() = default;
    // A failure stops the commit before anything of it is applied: Commit
    // throws Exception with its reason.
    virtual Status BeforeCommit(const CommandBatch& batch) = 0;
    // A failure is thrown by a load's Commit (the commit's lines stay
    // applied and in the record, for the undo) and remembered in failure()
    // by an unload's.
    virtual Status AfterCommit(const CommandBatch& batch) = 0;
  };

  explicit CommandBatch(BatchKind kind);
  ~CommandBatch();
  CommandBatch(const CommandBatch&) = delete;
  CommandBatch& operator=(const CommandBatch&) = delete;

  BatchKind kind() const { return kind_; }

  // REQUIRES: `observer` outlives this batch, or is reset to nullptr first.
  void set_observer(Observer* observer) { observer_ = observer; }

  // Queues `line` for the next Commit. An unload that took back a journal
  // (TakeBack) queues none of its deletes: the journal lists every line its
  // load may have installed, and a rule that the current policy has and the
  // journal lacks was never installed.
  void Queue(const std::string& line);

  // Sets the origin (state/origin.h's text: the policy rows a rule is built
  // from) of the lines queued from now on; "" for none.
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }

  // The origin `line` was last queued with, or "" when none was set.
  const std::string& OriginOf(const std::string& line) const;

  // Queues the delete of every line of `journal_lines` (a journal), ahead
  // of anything queued after it; undoing the command re-applies them. The
  // lines of chain `later_chain` (when not empty) wait for QueueLater, so
  // that an unload deletes the proxy port rules in a commit of their own.
  // `group` tells whose journal the lines are (0: the command's own; others
  // for journals it takes over), for Outstanding.
  void TakeBack(const std::vector<std::string>& journal_lines,
                const std::string& later_chain = "", int group = 0);

  // Queues the deletes that TakeBack kept for later (none: no effect).
  void QueueLater();

  // A line that cannot be queued at all (a value that is not one word):
  // counts as refused at the next Commit.
  void Refuse(const std::string& what);

  // The lines to write to the trace for `rebuilt` (the deletes an unload's
  // loader composed): `rebuilt` itself, unless this is an unload driven by
  // a journal whose deletes waiting now are not the same lines (as a
  // multiset): those deletes are then what reaches the executor, and what
  // the trace shows.
  std::vector<std::string> TraceFor(
      const std::vector<std::string>& rebuilt) const;

  // Applies what is queued, also when that is nothing (one executor
  // commit). Load: all or nothing; when a line is refused nothing of this
  // commit stays applied and Exception("N of M rules refused: LINE:
  // MESSAGE") is thrown. Unload: best effort; refusals are remembered in
  // failure(). Every applied line is added to applied(). The observer is
  // told before and after (see Observer).
  void Commit();

  // Commit() when something is queued or refused; nothing otherwise.
  void CommitPending() {
    if (pending()) Commit();
  }

  // Whether anything waits for a Commit.
  bool pending() const { return !queued_.empty() || !refused_.empty(); }

  // The record: every line applied by this command, in order.
  const std::vector<Applied>& applied() const { return applied_; }

  // The journal lines taken back (TakeBack) that may still be installed:
  // their delete is waiting (queued or kept for later), was not applied,
  // or was refused. In journal order; only those of `group` (TakeBack).
  std::vector<std::string> Outstanding(int group = 0) const;

  // The lines this command added that are in place (applied, not undone),
  // in the order applied.
  std::vector<std::string> InstalledAdds() const;

  // The adds waiting for the next commit, in queue order.
  std::vector<std::string> QueuedAdds() const;

  // Whether a delete met a rule that was not there.
  bool met_absent() const { return met_absent_; }

  // The reason of an unload's refused lines, or "".
  const std::string& failure() const { return failure_; }

  // Every line this command asked for through Queue (also those covered by
  // a journal), in order.
  const std::vector<std::string>& requested() const { return requested_; }

  // Takes back every applied line (adds deleted in reverse order, deletes
  // of journal lines re-applied in their order), best effort, and empties
  // the record and the queue. Fails with the reason why some could not be
  // taken back.
  [[nodiscard]] Status Undo();

  // The batch of the command running on this thread, or nullptr.
  static CommandBatch* Current();

 private:
  // A taken-back journal line and where its delete stands.
  enum class Fate { kLater, kQueued, kGone, kStillThere };
  struct JournalLine {
    std::string line;
    Fate fate;
    int group;
  };
  struct Queued {
    std::string line;
    std::string undo;
    size_t journal_index = kNoJournal;  // a journal line's delete
  };
  static constexpr size_t kNoJournal = static_cast<size_t>(-1);

  BatchKind kind_;
  Observer* observer_ = nullptr;
  std::vector<Queued> queued_;
  std::vector<std::string> refused_;
  std::vector<Applied> applied_;
  std::vector<JournalLine> journal_;
  bool journal_taken_back_ = false;  // TakeBack ran
  std::vector<std::string> requested_;
  std::string origin_;
  std::unordered_map<std::string, std::string> origins_;
  bool met_absent_ = false;
  std::string failure_;
  CommandBatch* previous_;
};

// Queues `line` in the current command's batch, or straight with ipbatch
// when no command batch is running on this thread.
void QueueLine(const std::string& line);

// Sets the origin of the lines the current command queues from now on
// (CommandBatch::SetOrigin); nothing when no command batch is running.
void SetLineOrigin(const std::string& origin);

// The lines to trace for `rebuilt` (CommandBatch::TraceFor of the current
// batch; `rebuilt` when none is running).
std::vector<std::string> TraceLinesFor(const std::vector<std::string>& rebuilt);

// Commits the current command's batch (CommandBatch::Commit), or calls
// ipbatch("commit") when none is running; returns 0, or that call's result.
int CommitLines();

#endif  // TARVEX_PLUGIN_BATCH_H_
