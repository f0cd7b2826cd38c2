// Applying one commit's lines to netfilter, learning the outcome of every
// line and reporting every line that could not be applied.
#ifndef TARVEX_TARVEXD_APPLY_H_
#define TARVEX_TARVEXD_APPLY_H_

#include <string>
#include <vector>

namespace tarvexd {

// The values are those of IPBATCH_APPLIED ... IPBATCH_NOT_APPLIED.
enum class Outcome { kApplied = 0, kRefused = 1, kAbsent = 2, kNotApplied = 3 };

// kBestEffort applies every line it can; kAllOrNothing applies every line
// that is not absent, or leaves none of them applied.
enum class Mode { kBestEffort, kAllOrNothing };

struct LineOutcome {
  Outcome outcome = Outcome::kNotApplied;
  std::string message;  // for kRefused: iptables' message or the reason
};

// The line as the executor applies it, "iptables [-t TABLE] WORDS", when the
// executor rewrites legacy options of it; "" when it applies the line as it
// stands or refuses it.
std::string AppliedAsIfRewritten(const std::string& line);

// For record and dry-run mode: applies nothing. Every line that
// ParseQueuedLine refuses is reported and kRefused, the others kApplied; in
// kAllOrNothing the others are kNotApplied when any line was refused.
std::vector<LineOutcome> CheckLines(const std::vector<std::string>& lines,
                                    Mode mode);

// Applies `lines` (as queued, one commit) in `mode` and returns the outcome
// of each, index for index. Every refused line is reported on standard
// error (with its applied form when it was rewritten), every absent one
// quietly; every iptables program runs under `timeout_seconds`.
//
// The lines are grouped by table and each table is fed to one
// "iptables-restore --noflush --wait" (atomic for that table). When restore
// finds a delete of a rule that is not there (absent), the table is listed
// once ("iptables-save -t TABLE"; nothing of the table's run is applied
// yet): every further delete whose rule the listing lacks (canonical forms
// compared as a multiset, the run's own earlier adds counted in) is absent
// as well and taken out with it, and the rest runs again in one run. So a
// commit whose deletes meet absent rules costs at most two restore runs per
// table, however many they are, and a clean commit no listing. A delete
// that the listing cannot settle (a form not known, a table that cannot be
// listed) stays for restore, which finds it absent or refuses it.
//
// kBestEffort: when restore refuses a line that it names, that line is
// reported with iptables' message and dropped, and the rest (the lines
// before it were rejected with the block) is run again, in runs sized after
// the distance between failures: the number of restore runs grows with the
// number of failing lines, not with the number of lines. When a run fails
// without naming a line, it is halved until it is small, and those few lines
// are applied one by one with "iptables --wait"; so are all lines when
// iptables-restore cannot be run, and lines too long for iptables-restore's
// reader.
//
// kAllOrNothing: once a line is refused, nothing more is applied; every
// other refused line of the commit is found by probe runs that cannot apply
// (each ends in a delete from a chain that does not exist, so restore
// rejects the whole block after checking the lines before it); the lines of
// tables applied earlier in the commit are deleted again, newest first.
//
// Legacy options are rewritten (RewriteLegacyOptions) in what is applied.
std::vector<LineOutcome> ApplyLines(const std::vector<std::string>& lines,
                                    Mode mode, int timeout_seconds);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_APPLY_H_
