// Applying one commit's lines to netfilter and reporting every line that
// could not be applied.
#ifndef TARVEX_TARVEXD_APPLY_H_
#define TARVEX_TARVEXD_APPLY_H_

#include <string>
#include <vector>

namespace tarvexd {

// Writes one report line to standard error:
// "ipbatch: refused: <line>: <message>". Line breaks in `line` are shown as
// "\n" so that a report stays one line.
void ReportRefused(const std::string& line, const std::string& message);

// Reports (as above) every line of `lines` that ParseQueuedLine refuses;
// returns how many were refused. Applies nothing.
size_t ReportUnparsable(const std::vector<std::string>& lines);

// Applies `lines` (as queued, one commit) and returns the number of lines
// that were not applied, each of them reported on standard error.
//
// The lines are grouped by table and each table is fed to one
// "iptables-restore --noflush --wait" (atomic for that table). When it
// refuses a line that it names, that line is reported with iptables'
// message and dropped, and the rest (the lines before it were rejected with
// the block) is run again, in runs sized after the distance between
// failures: the number of restore runs grows with the number of failing
// lines, not with the number of lines. When a run fails without naming a
// line, it is halved until it is small, and those few lines are applied one
// by one with "iptables --wait"; so are all lines when iptables-restore
// cannot be run, and lines too long for iptables-restore's reader. Legacy
// options are rewritten (RewriteLegacyOptions) in what is applied.
size_t ApplyLines(const std::vector<std::string>& lines);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_APPLY_H_
