#include "tarvexd/apply.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "lines/canonical.h"
#include "lines/inverse.h"
#include "tarvexd/iptables_runner.h"
#include "tarvexd/legacy_options.h"
#include "tarvexd/report.h"
#include "tarvexd/restore_error.h"
#include "tarvexd/restore_input.h"

namespace tarvexd {

namespace {

// One line of the commit as it will be applied.
struct Prepared {
  const std::string* queued = nullptr;  // the line as queued (for reports)
  std::string table;
  std::vector<std::string> words;  // rewritten words, as applied
  std::string rendered;            // the words as one iptables-restore line
  bool fits = true;                // iptables-restore can take it
  std::string applied_as;          // the applied form, when it was rewritten
};

class Commit {
 public:
  Commit(const std::vector<std::string>& lines, int timeout_seconds,
         const char* refusal_kind)
      : runner_(timeout_seconds),
        kind_(refusal_kind),
        timeout_seconds_(timeout_seconds) {
    std::vector<ParsedLine> parsed(lines.size());
    lines_.resize(lines.size());
    outcomes_.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      parsed[i] = ParseQueuedLine(lines[i]);
      Prepared& p = lines_[i];
      p.queued = &lines[i];
      if (!parsed[i].ok) {
        Refuse(i, parsed[i].error);
        continue;
      }
      p.table = parsed[i].table;
      p.words = parsed[i].words;
      RewriteLegacyOptions(&p.words);
      if (p.words != parsed[i].words) {
        p.applied_as = AppliedAsLine(p.table, p.words);
      }
      p.rendered = RenderRestoreLine(p.words);
      p.fits = FitsRestore(p.words, p.rendered);
    }
    groups_ = GroupByTable(parsed);
  }

  std::vector<LineOutcome> BestEffort() {
    for (const TableGroup& group : groups_) {
      ApplyBestEffort(group.table, group.lines);
    }
    return std::move(outcomes_);
  }

  std::vector<LineOutcome> AllOrNothing() {
    bool failed = refused_ > 0;
    for (const TableGroup& group : groups_) {
      if (failed) {
        std::vector<size_t> candidates = Fitting(group.lines);
        Probe(group.table, &candidates);
      } else if (!ApplyAtomically(group)) {
        failed = true;
      }
    }
    if (failed) Undo();
    return std::move(outcomes_);
  }

 private:
  // --- outcomes ---

  void SetApplied(size_t i) {
    outcomes_[i] = {Outcome::kApplied, ""};
    applied_.push_back(i);
  }

  void Refuse(size_t i, const std::string& message) {
    ReportLine(kind_, *lines_[i].queued, message, lines_[i].applied_as);
    outcomes_[i] = {Outcome::kRefused, message};
    ++refused_;
  }

  // Line i was refused by iptables with `message` (`reasoned` false: iptables
  // gave no reason): records it as absent or refused.
  void Failed(size_t i, const std::string& message, bool reasoned) {
    if (IsAbsent(i, message, reasoned)) {
      ReportAbsent(*lines_[i].queued);
      outcomes_[i] = {Outcome::kAbsent, ""};
      return;
    }
    // iptables words a delete in a missing chain as a missing rule.
    const Prepared& p = lines_[i];
    std::string chain = DeletedRuleChain(p.words);
    if (!chain.empty() && message == kNoMatchingRule &&
        runner_.ChainExists(p.table, chain) == false) {
      Refuse(i, message + " (chain " + chain + " does not exist in table " +
                    p.table + ")");
      return;
    }
    Refuse(i, message);
  }

  // A delete refused because its rule is not in its chain, and the chain
  // exists. iptables says the same for a missing chain, so the chain is
  // looked up. Without a reason (legacy iptables-restore) "iptables -C"
  // asks about the rule.
  bool IsAbsent(size_t i, const std::string& message, bool reasoned) {
    const Prepared& p = lines_[i];
    std::string chain = DeletedRuleChain(p.words);
    if (chain.empty()) return false;
    if (!reasoned) {
      std::vector<std::string> argv = {"iptables", "--wait", "-t", p.table};
      for (const std::string& w : p.words) {
        argv.push_back(w == "-D" || w == "--delete" ? "-C" : w);
      }
      ProgramResult check = runner_.Run(argv, {});
      if (!check.started || check.timed_out || check.status != 1 ||
          IptablesMessage(check.err, "") != kNoMatchingRule) {
        return false;
      }
    } else if (message != kNoMatchingRule) {
      return false;
    }
    return runner_.ChainExists(p.table, chain).value_or(false);
  }

  void RefuseNotTried(const std::vector<size_t>& indexes, size_t from = 0) {
    for (size_t k = from; k < indexes.size(); ++k) {
      Refuse(indexes[k], runner_.NotTriedMessage());
    }
  }

  std::vector<size_t> Fitting(const std::vector<size_t>& indexes) const {
    std::vector<size_t> fitting;
    for (size_t i : indexes) {
      if (lines_[i].fits) fitting.push_back(i);
    }
    return fitting;
  }

  // --- deletes of absent rules ---

  // Called once restore has found a delete of `table` absent, before the
  // lines pending[head, end) of the table are applied (restore applies a
  // table's run whole or not at all): lists the table once and takes every
  // further delete of a rule the listing lacks out of pending[from, end),
  // reporting it absent, so that absent lines cost no restore run each.
  // The pending lines are followed in order over the listing as a multiset
  // of canonical forms (an add counts its rule in, a delete takes one out);
  // pending[head, from) passed restore already and only count. A delete
  // whose form is not known or whose chain is not listed stays, as does
  // every line after one whose effect is not known (another command, an add
  // of a form not known), and every line when the table cannot be listed
  // or the listing disagrees with what restore found: a rule that is there
  // is never called absent. Once per table and commit; returns whether it
  // took a line out.
  bool SettleAbsentDeletes(const std::string& table,
                           std::vector<size_t>* pending, size_t head,
                           size_t from) {
    if (!listed_.insert(table).second) return false;
    std::optional<Listing> listing = ListTable(table);
    if (!listing) return false;
    std::vector<size_t>& lines = *pending;
    std::vector<bool> absent(lines.size(), false);
    bool any = false;
    for (size_t at = head; at < lines.size(); ++at) {
      const Prepared& p = lines_[lines[at]];
      size_t k = CommandIndex(p.words);
      if (k == std::string::npos) break;
      const std::string& command = p.words[k];
      std::optional<txlines::CanonicalRule> rule =
          txlines::Canonical(*p.queued);
      bool add = command == "-A" || command == "--append" || command == "-I" ||
                 command == "--insert";
      if (add && rule) {
        listing->rules.Add(rule->text);
        continue;
      }
      std::string chain = DeletedRuleChain(p.words);
      if (chain.empty()) break;  // its effect on the rules is not known
      if (!rule || listing->chains.count(chain) == 0) continue;
      if (listing->rules.Take(rule->text)) continue;
      if (at < from) return false;  // restore found it there: trust neither
      absent[at] = true;
      any = true;
    }
    if (!any) return false;
    std::vector<size_t> rest;
    for (size_t at = 0; at < lines.size(); ++at) {
      if (!absent[at]) {
        rest.push_back(lines[at]);
        continue;
      }
      ReportAbsent(*lines_[lines[at]].queued);
      outcomes_[lines[at]] = {Outcome::kAbsent, ""};
    }
    lines = std::move(rest);
    return true;
  }

  // A table's chains and rules as iptables-save lists them.
  struct Listing {
    std::set<std::string> chains;
    txlines::RuleMultiset rules;  // the "-A CHAIN ..." lines
  };

  // One "iptables-save -t TABLE"; std::nullopt when it cannot list the
  // table. Run apart from the commit's own programs: a listing that fails
  // only leaves every line to restore.
  std::optional<Listing> ListTable(const std::string& table) {
    IptablesRunner lister(timeout_seconds_);
    ProgramResult save = lister.Run({"iptables-save", "-t", table}, {});
    if (!save.started || save.timed_out || save.status != 0) {
      return std::nullopt;
    }
    Listing listing;
    size_t start = 0;
    const std::string& out = save.out;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string_view line(out.data() + start, end - start);
      if (line.size() > 1 && line[0] == ':') {
        size_t blank = line.find(' ');
        listing.chains.emplace(line.substr(1, blank - 1));
      } else if (line.rfind("-A ", 0) == 0) {
        listing.rules.Add(std::string(line));
      }
      start = end + 1;
    }
    return listing;
  }

  // --- running iptables ---

  // One "iptables-restore --noflush --wait" run over `indexes` of `table`;
  // with `probe`, followed by the probe line that no table can take.
  ProgramResult RunRestore(const std::string& table,
                           const std::vector<size_t>& indexes, size_t b,
                           size_t e, bool probe) {
    static const std::string kCommit = "COMMIT\n";
    const std::string header = "*" + table + "\n";
    std::string probe_line;
    if (probe) probe_line = "-D " + ProbeChain(table) + " -j ACCEPT\n";
    std::vector<std::string_view> input;
    input.reserve(e - b + 3);
    input.push_back(header);
    for (size_t k = b; k < e; ++k) input.push_back(lines_[indexes[k]].rendered);
    if (probe) input.push_back(probe_line);
    input.push_back(kCommit);
    return runner_.Run({"iptables-restore", "--noflush", "--wait"}, input);
  }

  // A chain name that does not exist in `table`.
  std::string ProbeChain(const std::string& table) {
    std::string name = "ipbatch-probe";
    for (int n = 1; runner_.ChainExists(table, name).value_or(false); ++n) {
      name = "ipbatch-probe-" + std::to_string(n);
    }
    return name;
  }

  // Applies line i with "iptables --wait -t TABLE words...".
  void ApplyOne(size_t i) {
    if (runner_.stopped()) {
      Refuse(i, runner_.NotTriedMessage());
      return;
    }
    const Prepared& p = lines_[i];
    std::vector<std::string> argv = {"iptables", "--wait", "-t", p.table};
    argv.insert(argv.end(), p.words.begin(), p.words.end());
    ProgramResult run = runner_.Run(argv, {});
    if (run.timed_out) {
      Refuse(i, runner_.TimeoutMessage("iptables", p.table));
    } else if (!run.started) {
      Refuse(i, std::string("cannot run iptables: ") +
                    std::strerror(run.start_error));
    } else if (run.status != 0) {
      std::string message = IptablesMessage(run.err, "");
      Failed(i,
             message.empty()
                 ? "iptables exited with status " + std::to_string(run.status)
                 : message,
             !message.empty());
    } else {
      SetApplied(i);
    }
  }

  static void ForwardWarnings(const std::string& err) {
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      if (end > start) {
        ReportNote("iptables-restore: " + err.substr(start, end - start));
      }
      start = end + 1;
    }
  }

  // --- best effort ---

  // Applies `order` (lines of `table`, in queue order), every line it can.
  void ApplyBestEffort(const std::string& table,
                       const std::vector<size_t>& order) {
    size_t begin = 0;
    for (size_t i = 0; i <= order.size(); ++i) {
      if (i < order.size() && lines_[order[i]].fits) continue;
      std::vector<size_t> run(
          order.begin() + static_cast<std::ptrdiff_t>(begin),
          order.begin() + static_cast<std::ptrdiff_t>(i));
      ApplyByRestore(table, std::move(run));
      if (i < order.size()) ApplyOne(order[i]);
      begin = i + 1;
    }
  }

  // Applies `pending` with iptables-restore, dropping the lines that it
  // names.
  //
  // The whole range goes first, as one atomic run. iptables-restore reads
  // a whole run before it applies any of it, so a failing run costs a
  // reading of all its lines. When a run fails on a line that it names,
  // that line is dropped and the lines before it (which passed) run on
  // their own, so that they are read only once more; the run after them
  // takes twice as many lines as lay between the last two failures
  // (doubling after each clean run). Each failure thus costs two runs over
  // about the distance between failures, never a re-reading of everything
  // after it. A run that fails without naming a line is halved until it is
  // small, and only then applied line by line. Runs take the lines in queue
  // order, so the order holds.
  void ApplyByRestore(const std::string& table, std::vector<size_t> pending) {
    const size_t kOneByOne = 4;  // unnamed failures: runs this small
    const size_t kMinRun = 16;
    size_t head = 0;  // pending[0, head) are done with
    size_t run_size = pending.size();
    size_t after_passed = 0;  // size of the run after the passed lines
    size_t last_failure = 0;  // where the last dropped line stood
    while (head < pending.size()) {
      size_t left = pending.size() - head;
      if (runner_.stopped()) {
        RefuseNotTried(pending, head);
        return;
      }
      if (restore_missing_) {
        for (size_t i = head; i < pending.size(); ++i) ApplyOne(pending[i]);
        return;
      }
      size_t size = std::min(run_size, left);
      ProgramResult run = RunRestore(table, pending, head, head + size, false);
      if (run.timed_out) {
        for (size_t i = head; i < head + size; ++i) {
          Refuse(pending[i], runner_.TimeoutMessage("iptables-restore", table));
        }
        RefuseNotTried(pending, head + size);
        return;
      }
      if (run.started && run.status == 0) {
        ForwardWarnings(run.err);
        for (size_t i = head; i < head + size; ++i) SetApplied(pending[i]);
        head += size;
        run_size = after_passed > 0 ? after_passed
                                    : std::min(2 * size, pending.size() - head);
        after_passed = 0;
        continue;
      }
      if (!run.started) {
        restore_missing_ = true;
        ReportNote(std::string("cannot run iptables-restore (") +
                   std::strerror(run.start_error) +
                   "); applying the lines of table " + table + " one by one");
        continue;
      }
      RestoreError error = ParseRestoreError(run.err);
      // Input line 1 is the table header; rule i of the run is line i + 2.
      if (error.line >= 2 && static_cast<size_t>(error.line) - 2 < size) {
        size_t offset = static_cast<size_t>(error.line) - 2;
        size_t at = head + offset;
        size_t distance = at - last_failure + 1;
        Failed(pending[at], error.message, error.reasoned);
        bool absent = outcomes_[pending[at]].outcome == Outcome::kAbsent;
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
        last_failure = at;
        if (absent && SettleAbsentDeletes(table, &pending, head, at)) {
          run_size = pending.size() - head;  // the rest, in one run
          after_passed = 0;
          continue;
        }
        if (offset > 0) {
          run_size = offset;  // the lines that passed, on their own
          after_passed = std::max(kMinRun, 2 * distance);
        } else {
          run_size = std::max(kMinRun, 2 * distance);
          after_passed = 0;
        }
        continue;
      }
      after_passed = 0;
      if (size > kOneByOne) {
        run_size = size / 2;
        continue;
      }
      ReportNote("iptables-restore refused " + std::to_string(size) +
                 " lines of table " + table + " without naming one (" +
                 error.message + "); applying them one by one");
      for (size_t i = head; i < head + size; ++i) ApplyOne(pending[i]);
      head += size;
      run_size = std::max(kMinRun, size);
    }
  }

  // --- all or nothing ---

  // Applies the lines of `group` so that either all of them that are not
  // absent are applied, or none; false when a line was refused (lines it
  // applied meanwhile are in applied_, for Undo).
  bool ApplyAtomically(const TableGroup& group) {
    const std::string& table = group.table;
    std::vector<size_t> fitting = Fitting(group.lines);
    bool fallback = false;
    while (!fitting.empty()) {
      if (runner_.stopped()) {
        RefuseNotTried(fitting);
        return false;
      }
      ProgramResult run = RunRestore(table, fitting, 0, fitting.size(), false);
      if (run.timed_out) {
        for (size_t i : fitting) {
          Refuse(i, runner_.TimeoutMessage("iptables-restore", table));
        }
        return false;
      }
      if (!run.started) {
        fallback = true;
        break;
      }
      if (run.status == 0) {
        ForwardWarnings(run.err);
        for (size_t i : fitting) SetApplied(i);
        fitting.clear();
        break;
      }
      RestoreError error = ParseRestoreError(run.err);
      if (error.line >= 2 &&
          static_cast<size_t>(error.line) - 2 < fitting.size()) {
        size_t position = static_cast<size_t>(error.line) - 2;
        size_t index = fitting[position];
        fitting.erase(fitting.begin() + static_cast<std::ptrdiff_t>(position));
        Failed(index, error.message, error.reasoned);
        if (outcomes_[index].outcome == Outcome::kAbsent) {
          SettleAbsentDeletes(table, &fitting, 0, position);
          continue;
        }
        Probe(table, &fitting);
        return false;
      }
      // No line named: the probe runs find it, or else one by one.
      size_t before = fitting.size();
      if (Probe(table, &fitting)) return false;
      if (fitting.size() < before) continue;
      fallback = true;
      break;
    }
    std::vector<size_t> rest;
    for (size_t i : group.lines) {
      bool pending_fit = fallback && std::find(fitting.begin(), fitting.end(),
                                               i) != fitting.end();
      if (pending_fit || !lines_[i].fits) rest.push_back(i);
    }
    if (rest.empty()) return true;
    size_t refused_before = refused_;
    ApplyBestEffort(table, rest);
    return refused_ == refused_before;
  }

  // Finds the refused and absent lines among *candidates (lines of `table`)
  // without applying them, records and reports them, and takes them out of
  // *candidates. Returns whether a line was refused.
  bool Probe(const std::string& table, std::vector<size_t>* candidates) {
    size_t refused_before = refused_;
    std::vector<bool> decided(lines_.size(), false);
    FindFailures(table, *candidates, &decided);
    candidates->erase(
        std::remove_if(candidates->begin(), candidates->end(),
                       [&decided](size_t i) { return decided[i]; }),
        candidates->end());
    return refused_ > refused_before;
  }

  void FindFailures(const std::string& table, std::vector<size_t> subset,
                    std::vector<bool>* decided) {
    while (!subset.empty() && !runner_.stopped()) {
      ProgramResult run = RunRestore(table, subset, 0, subset.size(), true);
      if (run.timed_out) {
        for (size_t i : subset) {
          Refuse(i, runner_.TimeoutMessage("iptables-restore", table));
          (*decided)[i] = true;
        }
        return;
      }
      if (!run.started) return;  // cannot probe: the lines stay not applied
      if (run.status == 0) {
        // The probe line was taken after all (a chain of its name appeared
        // meanwhile): the lines are applied, and Undo takes them back.
        ReportNote("a probe run of table " + table +
                   " was applied after all; its lines are undone");
        for (size_t i : subset) {
          SetApplied(i);
          (*decided)[i] = true;
        }
        return;
      }
      RestoreError error = ParseRestoreError(run.err);
      size_t probe_line = subset.size() + 2;
      if (run.status == 1 && error.line > 0 &&
          static_cast<size_t>(error.line) == probe_line) {
        return;  // every line before the probe line passed
      }
      if (error.line >= 2 &&
          static_cast<size_t>(error.line) - 2 < subset.size()) {
        auto at = subset.begin() + (error.line - 2);
        size_t index = *at;
        subset.erase(at);
        Failed(index, error.message, error.reasoned);
        (*decided)[index] = true;
        continue;
      }
      if (subset.size() == 1) {
        Refuse(subset[0], error.message);
        (*decided)[subset[0]] = true;
        return;
      }
      size_t half = subset.size() / 2;
      FindFailures(table,
                   std::vector<size_t>(
                       subset.begin(),
                       subset.begin() + static_cast<std::ptrdiff_t>(half)),
                   decided);
      FindFailures(
          table,
          std::vector<size_t>(
              subset.begin() + static_cast<std::ptrdiff_t>(half), subset.end()),
          decided);
      return;
    }
  }

  // Deletes again every line applied in this commit, newest first; the
  // lines that are gone again become kNotApplied.
  void Undo() {
    std::vector<std::string> inverse;
    std::vector<size_t> of;
    for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
      std::optional<std::string> line =
          txlines::InverseLine(*lines_[*it].queued);
      if (!line) {
        ReportLine("undo failed", *lines_[*it].queued,
                   "this command cannot be undone; it stays applied", "");
        continue;
      }
      inverse.push_back(std::move(*line));
      of.push_back(*it);
    }
    if (inverse.empty()) return;
    std::vector<LineOutcome> undone =
        Commit(inverse, timeout_seconds_, "undo failed").BestEffort();
    for (size_t k = 0; k < undone.size(); ++k) {
      if (undone[k].outcome != Outcome::kRefused) {
        outcomes_[of[k]] = {Outcome::kNotApplied, ""};
      }
    }
  }

  std::vector<Prepared> lines_;
  std::vector<LineOutcome> outcomes_;
  std::vector<TableGroup> groups_;
  std::vector<size_t> applied_;  // indexes, in the order they were applied
  IptablesRunner runner_;
  const char* kind_;  // how refusals are reported
  int timeout_seconds_;
  size_t refused_ = 0;
  bool restore_missing_ = false;
  std::set<std::string> listed_;  // tables listed for absent deletes
};

}  // namespace

std::string AppliedAsIfRewritten(const std::string& line) {
  ParsedLine parsed = ParseQueuedLine(line);
  if (!parsed.ok) return "";
  std::vector<std::string> words = parsed.words;
  RewriteLegacyOptions(&words);
  if (words == parsed.words) return "";
  return AppliedAsLine(parsed.table, words);
}

std::vector<LineOutcome> CheckLines(const std::vector<std::string>& lines,
                                    Mode mode) {
  std::vector<LineOutcome> outcomes(lines.size(),
                                    LineOutcome{Outcome::kApplied, ""});
  bool refused = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine parsed = ParseQueuedLine(lines[i]);
    if (!parsed.ok) {
      ReportRefused(lines[i], parsed.error);
      outcomes[i] = {Outcome::kRefused, parsed.error};
      refused = true;
    }
  }
  if (refused && mode == Mode::kAllOrNothing) {
    for (LineOutcome& o : outcomes) {
      if (o.outcome == Outcome::kApplied) o.outcome = Outcome::kNotApplied;
    }
  }
  return outcomes;
}

std::vector<LineOutcome> ApplyLines(const std::vector<std::string>& lines,
                                    Mode mode, int timeout_seconds) {
  Commit commit(lines, timeout_seconds, "refused");
  return mode == Mode::kAllOrNothing ? commit.AllOrNothing()
                                     : commit.BestEffort();
}

}  // namespace tarvexd
