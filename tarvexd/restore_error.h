// Reading iptables' error output: which input line iptables-restore refused,
// and iptables' own words about it.
#ifndef TARVEX_TARVEXD_RESTORE_ERROR_H_
#define TARVEX_TARVEXD_RESTORE_ERROR_H_

#include <string>

namespace tarvexd {

struct RestoreError {
  int line = 0;         // the input line named, 1-based; 0 when none is named
  std::string message;  // iptables' message, one line
  bool reasoned = true;  // false: iptables gave no reason (message is ours)
};

// Parses the standard error of a failed iptables-restore. Knows both forms:
//   "iptables-restore: line 3 failed: Bad rule (...)."  (the rule itself)
//   "iptables-restore v1.8.9 (nf_tables): unknown option \"--days\"\n"
//   "Error occurred at line: 3\n" "Try `iptables-restore -h' ..." (parsing)
//   "line 3: RULE_APPEND failed (Invalid argument): rule in chain x"
//                                          (nf_tables: the kernel refused it)
// The message drops the program's name and version and the "Try" hint, and
// joins what is left with "; ". Output that names no line gives line 0.
RestoreError ParseRestoreError(const std::string& err);

// iptables' message from the standard error of one failed iptables run, in
// the same one-line form ("Bad rule (...)."), or `fallback` when it printed
// nothing useful.
std::string IptablesMessage(const std::string& err,
                            const std::string& fallback);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_RESTORE_ERROR_H_
