// The frame every command runs in: its batch (plugin/batch.h), the lock of
// what it is about, the plug-in's own settings, and the journal of what
// may be installed for it (state/journal.h). A load writes the journal
// ahead of each commit and after it, so that no death of the process
// leaves a rule that no journal lists; it installs exactly its rules or
// leaves the chains as they were. An unload takes back every line the
// journal lists and says what it could not remove.
#ifndef TARVEX_COMMANDS_COMMAND_FRAME_H_
#define TARVEX_COMMANDS_COMMAND_FRAME_H_

#include <optional>
#include <string>
#include <vector>

#include "commands/run_command.h"
#include "plugin/batch.h"
#include "plugin/exception.h"
#include "plugin/status.h"
#include "state/journal.h"
#include "state/locks.h"
#include "state/own_settings.h"
#include "state/sessions.h"

// What one command is about: its lock and its journal, and for a user the
// fields written into the journal and the address the leftover check
// looks for.
struct FrameSubject {
  std::string lock_name;     // file name inside txstate::LockDir()
  std::string journal_name;  // file name inside txstate::JournalDir()
  std::string user;          // user commands only
  std::string address;       // user commands only
  std::string mac;           // user commands only: normalised, or "-t"
  std::string key;           // user commands only: txstate::UserKey
  // A login: takes over the sessions of other users at its address, at a
  // range containing it, or with its MAC (txstate::JournalsToTakeOver).
  bool take_over = false;
  // The chain whose journal lines an unload deletes in a commit of their
  // own (CommandBatch::TakeBack): the proxy ports of a user.
  std::string later_chain;
};

class CommandFrame : private CommandBatch::Observer {
 public:
  explicit CommandFrame(BatchKind kind);
  ~CommandFrame() override;
  CommandFrame(const CommandFrame&) = delete;
  CommandFrame& operator=(const CommandFrame&) = delete;

  CommandBatch& batch() { return batch_; }

  // Whether Open read a journal, of this boot or an earlier one (its lines
  // are taken back).
  bool has_journal() const { return journal_.has_value(); }

  // The plug-in's own settings, read once by Open (defaults before).
  const txstate::OwnSettings& settings() const { return settings_; }

  // Reads the plug-in's own settings, takes the lock of `subject` (waiting
  // at most LOCK_WAIT seconds) and reads its journal, whose lines -- also
  // those of a journal of an earlier boot -- are taken back in the next
  // commit (CommandBatch::TakeBack). Throws Exception, having applied and
  // changed nothing, when the lock stays held by another command; a load
  // also when the settings, the state folder or the journal cannot be used.
  // An unload then goes on without a journal and fails at its end.
  void Open(const FrameSubject& subject);

  // The end of a command that ran to its end. A load leaves its journal
  // confirmed, listing what it installed (a journal that cannot be written
  // undoes the load and throws). An unload commits what waits, traces the
  // journal lines that the current policy lacks, keeps in the journal only
  // the lines it could not remove, runs the leftover check, and throws
  // Exception with every failure it met.
  void Finish();

  // The end of a command that an Exception stopped. A load takes back what
  // it applied and puts its journal back as Open found it; an unload still
  // commits what it had queued (the journal's lines) and keeps the journal
  // of what it could not remove. Fails with what went wrong on the way.
  [[nodiscard]] Status Abort();

  // The sessions of other users that this login takes over (Open with
  // take_over): their lines are taken back in its first commit, their
  // journals removed after it, and a marker names this user. Each leaves
  // its journal and has no marker when the login fails.
  const std::vector<txstate::FoundJournal>& replaced() const {
    return replaced_;
  }

  // For an unload without a journal: the user who took this session over
  // (its marker, state/sessions.h), or nullopt.
  std::optional<std::string> ReplacedBy() const;

  // Says on standard error, one line, what the failed command left and
  // what to run next; `failure` is the command's reason.
  void TellWhatIsLeft(const std::string& failure) const;

 private:
  Status BeforeCommit(const CommandBatch& batch) override;
  Status AfterCommit(const CommandBatch& batch) override;
  // Writes the journal with `lines` in `confirmed` state, or removes it
  // for an unload that left none. Nothing when this run applies nothing.
  Status WriteJournal(const std::vector<std::string>& lines, bool confirmed);
  std::vector<std::string> JournalLinesTheRebuildLacks() const;
  std::string JournalPath() const;
  std::string MarkerPath(const std::string& user,
                         const txstate::Journal& j) const;
  // With CUT_CONNECTIONS on, once a user's unload has removed the rules:
  // the connection tracking entries of its address or range (the outcome
  // line on standard output); nothing for the static filter, the marks or a
  // session another login replaced. Fails with what could not be cut.
  [[nodiscard]] Status CutSessionConnections() const;
  // With CUT_CONNECTIONS on, after the commit that took the replaced
  // sessions' lines back: their connection tracking entries, once; a
  // failure is said on standard error and leaves the login standing.
  void CutReplaced();
  // Takes the locks of the own subject and of the sessions it may take
  // over, in ascending order of their names; then reads which it takes.
  Status LockAndFindTakeOvers();
  // Puts back the journals taken over, and removes their markers.
  void RestoreTakenOver(std::vector<std::string>* problems);

  BatchKind kind_;
  CommandBatch batch_;
  txstate::StateLock lock_;
  std::vector<txstate::StateLock> other_locks_;  // of sessions taken over
  std::vector<txstate::FoundJournal> replaced_;
  bool markers_written_ = false;
  bool replaced_cut_ = false;  // CutReplaced ran
  txstate::OwnSettings settings_;
  FrameSubject subject_;
  bool opened_ = false;           // Open took the lock and read the journal
  bool done_ = false;             // Finish or Abort ran
  bool journal_changed_ = false;  // this command wrote or removed it
  std::string last_written_;      // the text last written
  long long since_ = 0;           // the session's start, for its journal
  std::optional<txstate::Journal> journal_;  // the journal read by Open
  std::string open_problem_;  // an unload's Open that could not use its state
};

// Whether this run applies nothing (dry run or record mode): journals are
// then read but never written or removed.
bool AppliesNothing();

// CommitWrites (db/session.h) for a command that is failing already: a
// refusal of the commit is logged, not thrown.
void CommitWritesIfPossible();

// Runs `body(frame)` as RunCommand does (failure text, reply, "Exception:"
// log), inside a CommandFrame of `kind`: a result of 0 ends with Finish();
// an Exception from the body or from Finish() ends with Abort(), whose
// findings are appended to the message, and one line on standard error
// says what the command left.
template <typename Body>
int RunFramedCommand(std::string& reply, const char* failure_text,
                     BatchKind kind, Body&& body,
                     const char* before = nullptr) {
  return RunCommand(
      reply, failure_text,
      [&] {
        CommandFrame frame(kind);
        try {
          int result = body(frame);
          if (result == 0) frame.Finish();
          return result;
        } catch (Exception& e) {
          Status more = frame.Abort();
          if (!more.ok()) e.message += "; " + more.reason();
          // An unload keeps what it removed, l7rule rows included; a
          // load's writes are rolled back with its session.
          if (kind == BatchKind::kUnload) CommitWritesIfPossible();
          frame.TellWhatIsLeft(e.message);
          throw;
        }
      },
      before);
}

// The rules of iptables-save form ("-A chain ...") in useraccess and
// proxyinput (filter) and authmangle (mangle) whose source is exactly
// `address` (one address or a range). Fails when a table cannot be listed
// or the host cannot list rules at all: never "nothing left" then.
[[nodiscard]] StatusOr<std::vector<std::string>> LeftoverRules(
    const std::string& address);

// Whether `rule` (iptables-save form) matches the source `address` exactly:
// "-s A" or "-s A/32", "--src-range A" or, for one address, "A-A".
bool SourceIsExactly(const std::string& rule, const std::string& address);

#endif  // TARVEX_COMMANDS_COMMAND_FRAME_H_
