/*
 * Reports and fails an unload that met refused rows. FailOnRefusals first has TellRefusals print
 * which rows were refused and what is still installed, then throws. Standard error gets only the
 * row names, while the exception carries the full refusal texts.
 */
#include "commands/unload_refusals.h"

#include <cstdio>

#include "plugin/exception.h"

namespace {

// The row a refusal names: its text up to the first ": ".
std::string Where(const std::string& refusal) {
  // "row 7: bad address" gives "row 7". Without a ": " find returns npos and the whole text is
  // kept.
  return refusal.substr(0, refusal.find(": "));
}

}  // namespace

void TellRefusals(const std::vector<std::string>& refusals, CommandFrame& frame,
                  const std::string& what, bool committed) {
  if (refusals.empty()) return;
  std::string rows;
  for (const std::string& refusal : refusals) {
    rows += (rows.empty() ? "" : ", ") + Where(refusal);
  }
  if (frame.has_journal()) {
    std::string kept;
    // Deletes that are only queued have not taken effect yet, so the outstanding lines are listed
    // only after a commit; otherwise the "except these" part is left out.
    if (committed) {
      for (const std::string& line : frame.batch().Outstanding()) {
        kept += "\n  " + line;
      }
    }
    std::fprintf(
        stderr,
        "sysrulesloader: refused: %s; the rules the journal lists "
        "are taken back%s%s\n",
        rows.c_str(),
        kept.empty() ? "" : ", except these, still installed:", kept.c_str());
  } else {
    std::fprintf(stderr,
                 "sysrulesloader: still installed: %s of %s (no journal, and "
                 "a refused row cannot be rebuilt to be deleted); mend the "
                 "rows and run the unload again\n",
                 what.c_str(), rows.c_str());
  }
}

void FailOnRefusals(const std::vector<std::string>& refusals,
                    CommandFrame& frame, const std::string& what,
                    bool committed) {
  if (refusals.empty()) return;
  // Must come before the throw, which ends the function.
  TellRefusals(refusals, frame, what, committed);
  std::string message;
  for (const std::string& refusal : refusals) {
    message += (message.empty() ? "" : "; ") + refusal;
  }
  throw Exception(message);
}
