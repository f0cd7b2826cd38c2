// The frame every command runs in: its batch (plugin/batch.h), the lock of
// what it is about, and the journal of what an earlier load applied
// (state/journal.h). A load installs exactly its rules or leaves the chains
// as they were; an unload removes what the journal lists and what the
// current policy describes, and says what it could not remove.
#ifndef TARVEX_COMMANDS_COMMAND_FRAME_H_
#define TARVEX_COMMANDS_COMMAND_FRAME_H_

#include <optional>
#include <string>
#include <vector>

#include "state/journal.h"
#include "plugin/batch.h"
#include "plugin/exception.h"
#include "commands/run_command.h"

// What one command is about: its lock and its journal, and for a user the
// fields written into the journal and the address the leftover check
// looks for.
struct FrameSubject {
  std::string lock_name;     // file name inside txstate::LockDir()
  std::string journal_name;  // file name inside txstate::JournalDir()
  std::string user;          // user commands only
  std::string address;       // user commands only
  std::string mac;           // user commands only
};

class CommandFrame {
 public:
  explicit CommandFrame(BatchKind kind);
  CommandFrame(const CommandFrame&) = delete;
  CommandFrame& operator=(const CommandFrame&) = delete;

  CommandBatch& batch() { return batch_; }

  // Whether Open read a journal of this boot (its lines are taken back).
  bool has_journal() const { return journal_.has_value(); }

  // Takes the lock of `subject` (waits for it) and reads its journal: one
  // of another boot is removed unread; the lines of a valid one are taken
  // back in the next commit (CommandBatch::TakeBack). A load that cannot
  // use the state folder, the lock or the journal throws Exception and has
  // applied nothing; an unload goes on without them and fails at its end.
  void Open(const FrameSubject& subject);

  // Journals a load's record once all its rules are in place, before a step
  // that cannot be taken back (the l7rule commit): a journal that cannot be
  // written undoes the load and throws. Abort puts back the journal that
  // Open read (or removes the one written here). Finish calls it when the
  // command did not.
  void WriteLoadJournal();

  // The end of a command that ran to its end. A load journals its record
  // (WriteLoadJournal, unless done already). An
  // unload traces the journal lines that the current policy lacks, keeps
  // in the journal only the lines it could not remove, runs the leftover
  // check, and throws Exception with every failure it met.
  void Finish();

  // The end of a command that an Exception stopped. A load takes back what
  // it applied; an unload still commits what it had queued (the journal's
  // lines) and keeps the journal of what it could not remove. Returns what
  // went wrong on the way ("" when nothing did).
  std::string Abort();

 private:
  void UpdateUnloadJournal(std::vector<std::string>* problems);
  std::vector<std::string> JournalLinesTheRebuildLacks() const;

  BatchKind kind_;
  CommandBatch batch_;
  txstate::StateLock lock_;
  FrameSubject subject_;
  bool opened_ = false;
  bool rebuilt_ = false;                     // the command reached Finish
  bool done_ = false;                        // Finish or Abort ran
  bool journal_written_ = false;             // by WriteLoadJournal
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
// findings are appended to the message.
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
          std::string more = frame.Abort();
          if (!more.empty()) e.message += "; " + more;
          // An unload keeps what it removed, l7rule rows included; a
          // load's writes are rolled back with its session.
          if (kind == BatchKind::kUnload) CommitWritesIfPossible();
          throw;
        }
      },
      before);
}

// The rules of iptables-save form ("-A chain ...") in useraccess and
// proxyinput (filter) and authmangle (mangle) whose source is exactly
// `address` (one address or a range). Empty when the host cannot list
// rules; *error set when a table cannot be listed.
std::vector<std::string> LeftoverRules(const std::string& address,
                                       std::string* error);

// Whether `rule` (iptables-save form) matches the source `address` exactly:
// "-s A" or "-s A/32", "--src-range A" or, for one address, "A-A".
bool SourceIsExactly(const std::string& rule, const std::string& address);

#endif  // TARVEX_COMMANDS_COMMAND_FRAME_H_
