// Running the iptables programs of one commit under its time limit, and what
// the executor asks iptables about a table besides applying lines.
#ifndef TARVEX_TARVEXD_IPTABLES_RUNNER_H_
#define TARVEX_TARVEXD_IPTABLES_RUNNER_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvexd/process.h"

namespace tarvexd {

// iptables' message for a delete whose rule is not in the chain (both the
// nf_tables and the legacy forms print it; nf_tables prints it for a delete
// in a chain that does not exist, too).
extern const char kNoMatchingRule[];

// The index in `words` of the first command option ("-A", "--delete", "-N",
// ...), or std::string::npos when there is none.
size_t CommandIndex(const std::vector<std::string>& words);

// The chain of a delete of a rule by its rule text ("-D CHAIN RULE...",
// "--delete CHAIN RULE..."), when `words` (a rule's words, without
// "iptables" and the table) are one; "" for every other command, and for a
// delete by rule number.
std::string DeletedRuleChain(const std::vector<std::string>& words);

// The iptables programs of one commit. Every program runs under the time
// limit (RunProgram: ended once hung, its CPU time not grown for the limit;
// never while it works); once one has been ended as hung, the commit starts
// no further program that applies lines (stopped()), so that a hanging
// iptables costs a commit one time limit, not one per line.
class IptablesRunner {
 public:
  explicit IptablesRunner(int timeout_seconds)
      : timeout_seconds_(timeout_seconds) {}

  // Runs argv (found on PATH) with `input` under the time limit; a run
  // ended as hung sets stopped().
  ProgramResult Run(const std::vector<std::string>& argv,
                    const std::vector<std::string_view>& input);

  bool stopped() const { return stopped_; }

  // Why the lines of a run of `program` that was ended as hung are refused.
  std::string TimeoutMessage(const std::string& program,
                             const std::string& table) const;
  // Why lines not tried after a hung run are refused.
  std::string NotTriedMessage() const;

  // Whether `chain` exists in `table` ("iptables -t TABLE -S CHAIN", asked
  // once per chain and runner); std::nullopt when iptables cannot tell.
  std::optional<bool> ChainExists(const std::string& table,
                                  const std::string& chain);

 private:
  int timeout_seconds_;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, std::optional<bool>> chains_;
};

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_IPTABLES_RUNNER_H_
