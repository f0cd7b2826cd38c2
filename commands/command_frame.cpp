/*
 * Carries one load or unload command from its lock to its last journal write, so that the journal
 * on disk covers the rules that may be installed even if the command stops midway. Open takes the
 * locks, reads the journal and queues its lines for taking back. As the batch's observer, the
 * frame writes a wide, unconfirmed journal before a load's commit and narrows it to what is left
 * afterwards. Finish completes the command; Abort undoes a load but carries an unload through.
 * Journal writes depend on opened_, which stays false when no journal could be read.
 */
#include "commands/command_frame.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <unordered_set>

#include "commands/command_log.h"
#include "commands/own_settings_file.h"
#include "commands/user_connections.h"
#include "db/session.h"
#include "host/dry_run.h"
#include "host/ipbatch.h"
#include "lines/inverse.h"
#include "plugin/settings.h"
#include "state/atomic_file.h"
#include "state/boot_id.h"

namespace {

// The origins that `journal` keeps, by line; lines without one left out.
std::unordered_map<std::string, std::string> OriginsInJournal(
    const txstate::Journal& journal) {
  // The two lists are paired by index, and the shorter one sets the end. If a line is listed
  // twice, emplace keeps the first non-empty origin.
  std::unordered_map<std::string, std::string> origins;
  for (size_t i = 0; i < journal.lines.size() && i < journal.origins.size();
       ++i) {
    if (!journal.origins[i].empty()) {
      origins.emplace(journal.lines[i], journal.origins[i]);
    }
  }
  return origins;
}

// The origin of `line` in `origins`, or "".
std::string OriginOf(
    const std::unordered_map<std::string, std::string>& origins,
    const std::string& line) {
  auto found = origins.find(line);
  return found == origins.end() ? "" : found->second;
}

// Empty entries are skipped, so callers may pass a reason without testing it first: {"", "a", "b"}
// gives "a; b". A list of empty entries gives "", which Finish and Abort read as success.
std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) {
    if (p.empty()) continue;
    if (!text.empty()) text += "; ";
    text += p;
  }
  return text;
}

// Splits on white space alone, so quotes do not hold a word together.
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
// LeftoverRules looks nowhere else, so a rule in a chain not listed here is not reported as left
// behind.
const UserChains kUserChains[] = {
    {"filter", {"useraccess", "proxyinput"}},
    {"mangle", {"authmangle"}},
};

// A plain function, as the C interface needs a function pointer. `context` must point to a vector
// of strings; the text is copied into it, so `line` need not outlive the call.
void CollectLine(void* context, const char* line) {
  if (line != nullptr) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  }
}

}  // namespace

bool AppliesNothing() { return TarvexAppliesNothing(); }

bool SourceIsExactly(const std::string& rule, const std::string& address) {
  const std::vector<std::string> w = Words(rule);
  const bool range = address.find('-') != std::string::npos;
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

StatusOr<std::vector<std::string>> LeftoverRules(const std::string& address) {
  using ListRulesFn = int (*)(const char*, void (*)(void*, const char*), void*);
  // Looked up at run time, so the program still starts with a host library that lacks the
  // function. The result, null included, is kept for the life of the process.
  static const ListRulesFn list =
      reinterpret_cast<ListRulesFn>(dlsym(RTLD_DEFAULT, "ipbatch_list_rules"));
  // An error and not an empty list, because Finish takes an empty list to mean that nothing was
  // left behind.
  if (list == nullptr) {
    return Status::Error(
        "the host library cannot list rules, so whether rules of " + address +
        " are left is not known: see txhost show " + address);
  }
  std::vector<std::string> left;
  for (const UserChains& uc : kUserChains) {
    std::vector<std::string> rules;
    if (list(uc.table, CollectLine, &rules) != 0) {
      return Status::Error(std::string("cannot list the rules of table ") +
                           uc.table + ", so whether rules of " + address +
                           " are left is not known: see txhost show " +
                           address);
    }
    for (const std::string& rule : rules) {
      const std::vector<std::string> w = Words(rule);
      // Only appended rules count; other lines of a listing, such as "-N useraccess", are passed
      // over. The size test comes first because w[1] is read below.
      if (w.size() < 2 || w[0] != "-A") continue;
      bool ours = false;
      for (const std::string& chain : uc.chains) ours = ours || w[1] == chain;
      if (ours && SourceIsExactly(rule, address)) left.push_back(rule);
    }
  }
  return left;
}

CommandFrame::CommandFrame(BatchKind kind) : kind_(kind), batch_(kind) {
  // The batch holds this frame's address, so the frame must stay where it is while it is observed.
  batch_.set_observer(this);
}

// batch_ is destroyed after this body has run; without the reset it could still call a frame that
// is already being taken apart.
CommandFrame::~CommandFrame() { batch_.set_observer(nullptr); }

std::string CommandFrame::JournalPath() const {
  return txstate::JournalDir() + "/" + subject_.journal_name;
}

// Call this before the other steps, as they read subject_. A problem with the settings or the
// journal stops a load, while an unload notes it in open_problem_, goes on, and reports it at the
// end of Finish. A busy lock stops both.
void CommandFrame::Open(const FrameSubject& subject) {
  subject_ = subject;
  // Read once per command: the system log line follows the same reading (a
  // file it refuses leaves the log at its default).
  StatusOr<txstate::OwnSettings> settings = ReadOwnSettings();
  NoteSyslogSetting(settings.ok() ? settings->syslog
                                  : txstate::OwnSettings().syslog);
  if (settings.ok()) {
    settings_ = *settings;
  } else if (kind_ == BatchKind::kLoad) {
    throw Exception(settings.reason());
  } else {
    open_problem_ = settings.reason();
  }
  // A run that applies nothing writes nothing, not even the state folder:
  // without one there is no journal to preview, and nothing to lock against.
  struct stat state;
  if (AppliesNothing() && ::lstat(txstate::StateDir().c_str(), &state) != 0) {
    return;
  }
  Status dirs = AppliesNothing() ? Status() : txstate::EnsureStateDirs();
  if (dirs.ok()) {
    dirs = subject.take_over
               ? LockAndFindTakeOvers()
               : lock_.Acquire(subject.lock_name, settings_.lock_wait);
    // Another command at work on the same subject: fail closed, whatever
    // the command, having done nothing.
    if (!dirs.ok() && lock_.busy()) throw Exception(dirs.reason());
  }
  // A lock or folder failure is passed on as if the journal had failed to read, so both take the
  // same way out: a load throws, an unload goes on without a journal.
  StatusOr<std::optional<txstate::Journal>> journal =
      dirs.ok() ? txstate::ReadJournalFile(JournalPath())
                : StatusOr<std::optional<txstate::Journal>>(dirs);
  if (!journal.ok()) {
    if (kind_ == BatchKind::kLoad) throw Exception(journal.reason());
    open_problem_ = JoinProblems({open_problem_, journal.reason()});
    std::fprintf(stderr, "sysrulesloader: %s; unloading without a journal\n",
                 journal.reason().c_str());
    return;
  }
  // From here on the journal's state is known, even if that state is "none". Until this is set,
  // WriteJournal changes nothing on disk and returns success.
  opened_ = true;
  for (size_t i = 0; i < replaced_.size(); ++i) {
    // The number ties these lines to their session: replaced_[0] is queued under 1, and
    // AfterCommit asks for Outstanding(1) to learn what is left of it.
    batch_.TakeBack(replaced_[i].journal.lines, "", static_cast<int>(i + 1));
  }
  if (!journal->has_value()) return;
  journal_ = std::move(**journal);
  if (journal_->boot != txstate::BootId()) {
    // Rules restored at boot by a persistence service outlive the boot: its
    // lines are taken back where present (absent is done) and it goes.
    std::fprintf(stderr,
                 "sysrulesloader: %s is of an earlier boot: taking back the "
                 "%zu rule(s) it lists where they are present\n",
                 JournalPath().c_str(), journal_->lines.size());
  }
  // The later chain is named only for an unload, the kind for which Finish and Abort call
  // QueueLater.
  batch_.TakeBack(journal_->lines,
                  kind_ == BatchKind::kUnload ? subject.later_chain : "");
}

namespace {

// The lock of the session that journal `j` is of.
std::string LockOfSession(const txstate::Journal& j) {
  return txstate::AddressLockName(txstate::UserKey(j.address, j.mac));
}

}  // namespace

// Looks for journals twice. The first look only tells which locks to take; by the time they are
// held another command may have changed the journals, so the second look decides what is replaced.
Status CommandFrame::LockAndFindTakeOvers() {
  std::vector<std::string> skipped;
  const std::vector<txstate::FoundJournal> seen = txstate::JournalsToTakeOver(
      subject_.user, subject_.address, subject_.mac, &skipped);
  // The set sorts the names and drops repeats, so a lock shared by two journals, or by a journal
  // and this subject, is taken once. With own lock "b" and found "c", "a", "c", the order is a, b,
  // c.
  std::set<std::string> names = {subject_.lock_name};
  for (const txstate::FoundJournal& f : seen) {
    names.insert(LockOfSession(f.journal));
  }
  // Ascending, as every login takes them: two crossing logins never wait
  // for each other in a circle.
  for (const std::string& name : names) {
    txstate::StateLock* lock =
        name == subject_.lock_name ? &lock_ : &other_locks_.emplace_back();
    Status locked = lock->Acquire(name, settings_.lock_wait);
    if (!locked.ok()) {
      // Thrown here because the check in Open asks only lock_, and the busy lock may be one of
      // other_locks_.
      if (lock->busy()) throw Exception(locked.reason());
      return locked;
    }
  }
  // The first look filled this too; clearing it keeps a skipped journal from being reported twice.
  skipped.clear();
  for (txstate::FoundJournal& f : txstate::JournalsToTakeOver(
           subject_.user, subject_.address, subject_.mac, &skipped)) {
    // A journal that turned up after the first look may belong to a session whose lock is not
    // held; it is left alone.
    if (names.count(LockOfSession(f.journal)) != 0) {
      replaced_.push_back(std::move(f));
    }
  }
  for (const std::string& why : skipped) {
    std::fprintf(stderr, "sysrulesloader: not taken over: %s\n", why.c_str());
  }
  return Status();
}

// ReplacedBy and Finish reach a user's own marker through subject_.key, so that key must be formed
// as UserKey forms it here, or they would look for another file.
std::string CommandFrame::MarkerPath(const std::string& user,
                                     const txstate::Journal& j) const {
  return txstate::JournalDir() + "/" +
         txstate::ReplacedMarkerName(user, txstate::UserKey(j.address, j.mac));
}

std::optional<std::string> CommandFrame::ReplacedBy() const {
  // A journal of its own outranks a marker: while it exists, the session is not treated as
  // replaced.
  if (!opened_ || journal_ || subject_.user.empty()) return std::nullopt;
  StatusOr<std::optional<std::string>> by = txstate::ReadReplacedBy(
      txstate::JournalDir() + "/" +
      txstate::ReplacedMarkerName(subject_.user, subject_.key));
  if (!by.ok()) {
    std::fprintf(stderr, "sysrulesloader: %s\n", by.reason().c_str());
    return std::nullopt;
  }
  return *by;
}

// Goes through each session even after a failure and adds the reasons to `problems`. The journal
// is written back before the marker goes, so a stop in between leaves both, and the journal wins
// in ReplacedBy. Clearing markers_written_ makes a second call do nothing.
void CommandFrame::RestoreTakenOver(std::vector<std::string>* problems) {
  if (!markers_written_ || AppliesNothing()) return;
  for (const txstate::FoundJournal& f : replaced_) {
    Status back = txstate::WriteJournalFile(f.path, f.journal);
    if (!back.ok()) problems->push_back(back.reason());
    Status gone =
        txstate::RemoveStateFile(MarkerPath(f.journal.user, f.journal));
    if (!gone.ok()) problems->push_back(gone.reason());
  }
  markers_written_ = false;
}

// `confirmed` is false for lines that may be installed while a change is under way, and true for
// the state after it. An unload only narrows or removes a journal that Open found; it does not
// create one.
Status CommandFrame::WriteJournal(const std::vector<std::string>& lines,
                                  bool confirmed) {
  if (!opened_ || AppliesNothing()) return Status();
  if (kind_ == BatchKind::kUnload && lines.empty() && confirmed) {
    if (!journal_ && !journal_changed_) return Status();
    journal_changed_ = true;
    // Forgets the last text, so that a later write is not taken for a repeat of a file that is
    // gone.
    last_written_.clear();
    return txstate::RemoveJournalFile(JournalPath());
  }
  if (kind_ == BatchKind::kUnload && !journal_) return Status();
  txstate::Journal j;
  j.boot = txstate::BootId();
  j.confirmed = confirmed;
  j.user = subject_.user;
  j.address = subject_.address;
  j.mac = subject_.mac;
  // The session began with the first login; a relogin keeps its start.
  if (since_ == 0) {
    // A journal with since 1000 keeps 1000 if its user is the same; another user at this address
    // starts now. The value is fixed at the first write, as a moving clock would make each text
    // differ and defeat the comparison with last_written_.
    since_ = journal_ && journal_->user == subject_.user && journal_->since > 0
                 ? journal_->since
                 : static_cast<long long>(std::time(nullptr));
  }
  j.since = since_;
  j.lines = lines;
  // Each line's origin: as this command queued it, else as the journal
  // read at the start kept it.
  const std::unordered_map<std::string, std::string> kept =
      journal_ ? OriginsInJournal(*journal_)
               : std::unordered_map<std::string, std::string>();
  for (const std::string& line : lines) {
    std::string origin = batch_.OriginOf(line);
    if (origin.empty()) origin = OriginOf(kept, line);
    // Pushed even when empty: origins must stay as long as lines, since OriginsInJournal pairs
    // them by index.
    j.origins.push_back(std::move(origin));
  }
  const std::string text = txstate::FormatJournal(j);
  // Skips a rewrite only after this command has itself changed the file; equal text then means
  // that the file already says this.
  if (journal_changed_ && text == last_written_) return Status();
  Status written = txstate::WriteJournalFile(JournalPath(), j);
  if (!written.ok()) return written;
  journal_changed_ = true;
  last_written_ = text;
  return Status();
}

Status CommandFrame::BeforeCommit(const CommandBatch& batch) {
  // An unload needs no write ahead: the journal that Open read still lists the lines, and
  // AfterCommit narrows it.
  if (kind_ != BatchKind::kLoad) return Status();
  if (!markers_written_ && !replaced_.empty() && opened_ && !AppliesNothing()) {
    // Before the replaced sessions' lines go: their users' logouts must
    // never rebuild and delete the texts this user's rules may share.
    markers_written_ = true;
    for (const txstate::FoundJournal& f : replaced_) {
      Status marked = txstate::WriteReplacedMarker(
          MarkerPath(f.journal.user, f.journal), f.journal.user,
          f.journal.address, subject_.user);
      if (!marked.ok()) return marked;
    }
  }
  // Every line that may be installed once the commit ends.
  std::vector<std::string> lines = batch.Outstanding();
  for (const std::string& line : batch.InstalledAdds()) lines.push_back(line);
  for (const std::string& line : batch.QueuedAdds()) lines.push_back(line);
  return WriteJournal(lines, false);
}

// Replaced sessions come first, then this subject's own journal. If one of theirs cannot be
// written, the function returns early and the wide journal from BeforeCommit still stands.
Status CommandFrame::AfterCommit(const CommandBatch& batch) {
  if (markers_written_) {
    // A session taken over keeps in its journal what may still be there.
    for (size_t i = 0; i < replaced_.size(); ++i) {
      const std::vector<std::string> left =
          batch.Outstanding(static_cast<int>(i + 1));
      txstate::Journal rest = replaced_[i].journal;
      rest.lines = left;
      // Rebuilt from the old journal, because the lines left may be fewer and the old origins
      // would no longer match them by index.
      rest.origins.clear();
      const auto kept = OriginsInJournal(replaced_[i].journal);
      for (const std::string& line : left) {
        rest.origins.push_back(OriginOf(kept, line));
      }
      Status s = left.empty()
                     ? txstate::RemoveJournalFile(replaced_[i].path)
                     : txstate::WriteJournalFile(replaced_[i].path, rest);
      if (!s.ok()) return s;
    }
  }
  std::vector<std::string> lines = batch.Outstanding();
  for (const std::string& line : batch.InstalledAdds()) lines.push_back(line);
  Status written = WriteJournal(lines, true);
  // Connections are cut only once the journal is on disk. A failure to cut is printed and does not
  // fail the commit.
  if (written.ok() && markers_written_ && !replaced_cut_) CutReplaced();
  return written;
}

void CommandFrame::CutReplaced() {
  // Once, right after the commit that removed the replaced sessions' lines:
  // the entries there now are of connections that began before it.
  replaced_cut_ = true;
  for (const txstate::FoundJournal& f : replaced_) {
    Status cut = CutUserConnections(f.journal.address, settings_);
    if (!cut.ok()) {
      // The login stands; the replaced user's connections may still pass.
      std::fprintf(stderr,
                   "sysrulesloader: the session of %s was replaced, but its "
                   "connections were not cut: %s\n",
                   f.journal.user.c_str(), cut.reason().c_str());
    }
  }
}

// The journal's lines are inverted before the lookup because an unload requests the opposite of
// what was installed. If the journal lists A and B and the rebuild requested only the inverse of
// A, the result is B. A line that has no inverse is looked up as "".
std::vector<std::string> CommandFrame::JournalLinesTheRebuildLacks() const {
  std::vector<std::string> lacking;
  if (!journal_) return lacking;
  const std::unordered_set<std::string> rebuilt(batch_.requested().begin(),
                                                batch_.requested().end());
  for (const std::string& line : journal_->lines) {
    if (rebuilt.count(txlines::InverseLine(line).value_or("")) == 0) {
      lacking.push_back(line);
    }
  }
  return lacking;
}

// For a load, throws if the journal cannot be written, after undoing the rules. For an unload,
// runs each step whatever failed before it and throws all the reasons together at the end.
void CommandFrame::Finish() {
  // Set before any work, so that Abort does not repeat an unload whose Finish threw. A load can
  // still be aborted after this.
  done_ = true;
  if (kind_ == BatchKind::kLoad) {
    // A login that installs nothing (a range on the authentication path)
    // still takes back the sessions it replaced.
    if (!replaced_.empty()) batch_.CommitPending();
    if (opened_ && !subject_.user.empty() && !AppliesNothing()) {
      // This user's session here is this one now, not a replaced one.
      Status cleared = txstate::RemoveStateFile(
          txstate::JournalDir() + "/" +
          txstate::ReplacedMarkerName(subject_.user, subject_.key));
      if (!cleared.ok()) {
        std::fprintf(stderr, "sysrulesloader: %s\n", cleared.reason().c_str());
      }
    }
    std::vector<std::string> lines = batch_.Outstanding();
    for (const std::string& line : batch_.InstalledAdds()) {
      lines.push_back(line);
    }
    // Often the same text as AfterCommit wrote, in which case WriteJournal leaves the file alone.
    Status written = WriteJournal(lines, true);
    if (!written.ok()) {
      // Rules that no journal lists could be overlooked by a later unload, so the load does not
      // stand without one.
      Status undone = Abort();
      throw Exception(written.reason() +
                      (undone.ok() ? "" : "; " + undone.reason()));
    }
    NoteRuleChanges(batch_);
    return;
  }

  std::vector<std::string> problems = {open_problem_};
  // Must come before the commit, so that the lines held for later are part of it.
  batch_.QueueLater();
  batch_.CommitPending();
  NoteRuleChanges(batch_);
  for (const std::string& line : JournalLinesTheRebuildLacks()) {
    std::printf(
        "removed as the journal lists it, not in the current policy: %s\n",
        line.c_str());
  }
  problems.push_back(batch_.failure());
  // With a journal the exact lines were known. Without one the removals were rebuilt from the
  // policy, and an absent rule hints that something else was installed, so the live tables are
  // searched for the address.
  if (opened_ && !journal_ && batch_.met_absent() &&
      !subject_.address.empty() && !AppliesNothing()) {
    StatusOr<std::vector<std::string>> left = LeftoverRules(subject_.address);
    if (!left.ok()) {
      problems.push_back(left.reason());
    } else if (!left->empty()) {
      std::string text = std::to_string(left->size()) + " rules of " +
                         subject_.address +
                         " left behind (installed by an older version or "
                         "with an older policy; remove them with txhost "
                         "purge " +
                         subject_.address + "):";
      for (const std::string& rule : *left) text += " " + rule + ";";
      // Drops the semicolon after the last rule.
      text.pop_back();
      problems.push_back(text);
    }
  }
  problems.push_back(CutSessionConnections().reason());
  const std::string failure = JoinProblems(problems);
  if (!failure.empty()) throw Exception(failure);
}

// May follow Finish, which also calls it when a load's journal cannot be written. A load is
// undone; an unload is carried through, as its rules are to go either way.
Status CommandFrame::Abort() {
  if (done_ && kind_ == BatchKind::kUnload) return Status();
  done_ = true;
  if (kind_ == BatchKind::kLoad) {
    // Until the undo has run, what this load added and what its journal
    // listed may both be installed.
    std::vector<std::string> both = batch_.InstalledAdds();
    if (journal_) {
      both.insert(both.end(), journal_->lines.begin(), journal_->lines.end());
    }
    std::vector<std::string> problems;
    // If this command has not changed the journal, the file is still as Open found it and needs no
    // wider version.
    if (journal_changed_) {
      Status ahead = WriteJournal(both, false);
      if (!ahead.ok()) problems.push_back(ahead.reason());
    }
    // The sessions taken over come back with the undo: so do their
    // journals, and their markers go.
    RestoreTakenOver(&problems);
    Status undone = batch_.Undo();
    if (!undone.ok()) {
      // Only a complete undo brings the old journal back. After a failed one the wide, unconfirmed
      // journal stays if it was written, so a later command can still take back what remains.
      problems.push_back(undone.reason());
    } else if (journal_changed_ && opened_ && !AppliesNothing()) {
      // The rules are back as Open found them: so is their journal.
      Status restored =
          journal_ ? txstate::WriteJournalFile(JournalPath(), *journal_)
                   : txstate::RemoveJournalFile(JournalPath());
      if (!restored.ok()) problems.push_back(restored.reason());
    }
    NoteRuleChanges(batch_);
    const std::string text = JoinProblems(problems);
    return text.empty() ? Status() : Status::Error(text);
  }
  batch_.QueueLater();
  batch_.CommitPending();
  NoteRuleChanges(batch_);
  const std::string text =
      JoinProblems({batch_.failure(), CutSessionConnections().reason()});
  return text.empty() ? Status() : Status::Error(text);
}

Status CommandFrame::CutSessionConnections() const {
  // Only a user's own session: not the static filter or the marks, and not
  // one another login took over (the connections there are that user's).
  if (subject_.user.empty() || (!journal_ && ReplacedBy())) return Status();
  return CutUserConnections(subject_.address, settings_);
}

// Describes the batch as it stands at the call, so a call ahead of Abort would report the state
// before the undo. `failure` is not printed, only searched for hints.
void CommandFrame::TellWhatIsLeft(const std::string& failure) const {
  std::string subject;
  std::string purge;
  if (!subject_.user.empty()) {
    const std::string key = subject_.address.empty()
                                ? txstate::UserKey("", subject_.mac)
                                : subject_.address;
    subject = "user " + subject_.user + " at " + key;
    purge = subject_.address.empty() ? "txhost show " + subject_.user
                                     : "txhost purge " + subject_.address;
  } else if (subject_.journal_name == txstate::kStaticJournal) {
    subject = "the static filter";
    purge = "unloadstaticrules";
  } else if (subject_.journal_name == txstate::kMarksJournal) {
    subject = "the traffic-class marks";
    purge = "unloadmarkrules";
  } else {
    subject = "this command";
    purge = "txhost show";
  }
  std::string left;
  const std::vector<std::string> outstanding = batch_.Outstanding();
  if (kind_ == BatchKind::kLoad) {
    left = batch_.InstalledAdds().empty()
               ? "nothing of the load stays installed"
               : "some rules of the load may still be installed: run " + purge;
  } else if (!outstanding.empty()) {
    left = std::to_string(outstanding.size()) +
           " rule(s) its journal lists are still installed: run " + purge;
  } else if (!journal_ && !opened_) {
    // With neither a journal nor a completed Open, only the rebuilt lines were tried, so nothing
    // can be promised about others.
    left = "rules it could not rebuild may still be installed: run " + purge;
  } else {
    left = "every rule it knew of is removed";
  }
  std::string next;
  std::string lower = failure;
  // Lower case lets one phrase match any spelling: "No chain/target/match by that name" is found
  // through "no chain".
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.find("no chain") != std::string::npos ||
      lower.find("does not exist in table") != std::string::npos ||
      lower.find("by that name") != std::string::npos) {
    next += "; chains missing: run txhost setup-chains";
  }
  if (journal_ && journal_->boot != txstate::BootId()) {
    next += "; a journal of an earlier boot was taken back";
  }
  std::fprintf(stderr, "sysrulesloader: %s failed: %s%s\n", subject.c_str(),
               left.c_str(), next.c_str());
}

// For callers that must go on when the write fails: an Exception is logged and dropped, while
// other exception types still pass through. The message goes in as an argument, so a percent sign
// in it is printed as it is.
void CommitWritesIfPossible() {
  try {
    CommitWrites();
  } catch (const Exception& e) {
    DoLog("%s\n", e.message.c_str());
  }
}
