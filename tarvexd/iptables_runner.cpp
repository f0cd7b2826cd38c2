/*
 * Runs the iptables programs of a commit through RunProgram and keeps two things between them:
 * whether a run has hung, and what was learned about chains. Run() records a hang but does not
 * refuse later calls, so callers have to look at stopped() before they apply more lines. The free
 * functions only read the words of a rule, and the delete check builds on the command search.
 */
#include "tarvexd/iptables_runner.h"

namespace tarvexd {

const char kNoMatchingRule[] =
    "Bad rule (does a matching rule exist in that chain?).";

namespace {

bool IsCommandOption(const std::string& w) {
  static const std::set<std::string> kCommands = {
      "-A", "--append",      "-C", "--check",        "-D", "--delete",
      "-I", "--insert",      "-R", "--replace",      "-L", "--list",
      "-S", "--list-rules",  "-F", "--flush",        "-Z", "--zero",
      "-N", "--new-chain",   "-X", "--delete-chain", "-P", "--policy",
      "-E", "--rename-chain"};
  return kCommands.count(w) > 0;
}

bool IsNumber(const std::string& w) {
  // Without this an empty word would pass the loop and count as a number.
  if (w.empty()) return false;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

size_t CommandIndex(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (IsCommandOption(words[i])) return i;
  }
  return std::string::npos;
}

std::string DeletedRuleChain(const std::vector<std::string>& words) {
  size_t i = CommandIndex(words);
  if (i == std::string::npos) return "";
  if (words[i] != "-D" && words[i] != "--delete") return "";
  if (i + 1 >= words.size()) return "";
  if (i + 2 < words.size() && IsNumber(words[i + 2])) return "";
  return words[i + 1];
}

ProgramResult IptablesRunner::Run(const std::vector<std::string>& argv,
                                  const std::vector<std::string_view>& input) {
  ProgramResult result = RunProgram(argv, input, timeout_seconds_);
  // Set here and cleared nowhere, so a later run that ends normally does not undo it.
  if (result.timed_out) stopped_ = true;
  return result;
}

std::string IptablesRunner::TimeoutMessage(const std::string& program,
                                           const std::string& table) const {
  return program + " hung (no CPU time used for " +
         std::to_string(timeout_seconds_) +
         " s) and was ended; whether its lines took effect is not known: "
         "check with iptables-save -t " +
         table +
         ", find what blocks iptables (another iptables holding the xtables "
         "lock? a stopped process?), or raise IPTABLES_TIMEOUT in "
         "/var/tarvex/ipbatch/settings";
}

std::string IptablesRunner::NotTriedMessage() const {
  return "not tried: an iptables program of this commit hung (no CPU time "
         "used for " +
         std::to_string(timeout_seconds_) + " s)";
}

// Calls RunProgram directly, not Run(), so a lookup that hangs leaves stopped() as it was.
std::optional<bool> IptablesRunner::ChainExists(const std::string& table,
                                                const std::string& chain) {
  auto key = std::make_pair(table, chain);
  auto it = chains_.find(key);
  if (it != chains_.end()) return it->second;
  // Exit status 1 is iptables' answer for a chain that is not there (the
  // nf_tables form words it "... is incompatible, use 'nft' tool").
  ProgramResult list = RunProgram(
      {"iptables", "--wait", "-t", table, "-S", chain}, {}, timeout_seconds_);
  std::optional<bool> exists;
  if (list.started && !list.timed_out &&
      (list.status == 0 || list.status == 1)) {
    exists = list.status == 0;
  }
  // An undecided answer is stored too, so a lookup that hung is not repeated for the same table
  // and chain.
  chains_.emplace(key, exists);
  return exists;
}

}  // namespace tarvexd
