// The per-command batch: every iptables line a command applies goes through
// it, and it keeps the one record of what was applied, which serves the
// undo of a failed load and the journal of a successful one alike.
#ifndef TARVEX_PLUGIN_BATCH_H_
#define TARVEX_PLUGIN_BATCH_H_

#include <string>
#include <vector>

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

  explicit CommandBatch(BatchKind kind);
  ~CommandBatch();
  CommandBatch(const CommandBatch&) = delete;
  CommandBatch& operator=(const CommandBatch&) = delete;

  BatchKind kind() const { return kind_; }

  // Queues `line` for the next Commit. An unload that took back a journal
  // (TakeBack) queues none of its deletes: the journal lists what its load
  // applied, and a rule that the current policy has and the journal lacks
  // was never installed (its delete would only be "already absent").
  void Queue(const std::string& line);

  // Queues the delete of every line of `journal_lines` (a journal), ahead of
  // anything queued after it; undoing the command re-applies them.
  void TakeBack(const std::vector<std::string>& journal_lines);

  // A line that cannot be queued at all (a value that is not one word):
  // counts as refused at the next Commit.
  void Refuse(const std::string& what);

  // Applies what is queued, also when that is nothing (one executor commit).
  // Load: all or nothing; when a line is refused nothing of
  // this commit stays applied and Exception("N of M rules refused: LINE:
  // MESSAGE") is thrown. Unload: best effort; refusals are remembered in
  // failure(). Every applied line is added to applied().
  void Commit();

  // Commit() when something is queued or refused; nothing otherwise.
  void CommitPending() {
    if (pending()) Commit();
  }

  // Whether anything waits for a Commit.
  bool pending() const { return !queued_.empty() || !refused_.empty(); }

  // The record: every line applied by this command, in order.
  const std::vector<Applied>& applied() const { return applied_; }

  // Lines taken back (TakeBack) whose delete was refused: they are still in
  // place.
  const std::vector<std::string>& kept() const { return kept_; }

  // Whether a delete met a rule that was not there.
  bool met_absent() const { return met_absent_; }

  // The reason of an unload's refused lines, or "".
  const std::string& failure() const { return failure_; }

  // Every line this command asked for through Queue (also those covered by
  // a journal), in order.
  const std::vector<std::string>& requested() const { return requested_; }

  // Takes back every applied line (adds deleted in reverse order, deletes
  // of journal lines re-applied in their order), best effort, and empties
  // the record. Returns "" or the reason why some could not be taken back.
  std::string Undo();

  // The batch of the command running on this thread, or nullptr.
  static CommandBatch* Current();

 private:
  struct Queued {
    std::string line;
    std::string undo;
    bool taken_back = false;  // a journal line's delete
  };
  BatchKind kind_;
  std::vector<Queued> queued_;
  std::vector<std::string> refused_;
  std::vector<Applied> applied_;
  std::vector<std::string> kept_;
  bool journal_taken_back_ = false;          // TakeBack ran
  std::vector<std::string> requested_;
  bool met_absent_ = false;
  std::string failure_;
  CommandBatch* previous_;
};

// Queues `line` in the current command's batch, or straight with ipbatch
// when no command batch is running on this thread.
void QueueLine(const std::string& line);

// Commits the current command's batch (CommandBatch::Commit), or calls
// ipbatch("commit") when none is running; returns 0, or that call's result.
int CommitLines();

#endif  // TARVEX_PLUGIN_BATCH_H_
