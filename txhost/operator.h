// txhost's operator commands: what an operator runs besides the plug-in's
// own commands. Each takes the words after its name and returns txhost's
// exit status (0 success, 1 failure, 2 a wrong call); messages about what
// failed, and what to do, go to standard error.
#ifndef TARVEX_TXHOST_OPERATOR_H_
#define TARVEX_TXHOST_OPERATOR_H_

#include <string>
#include <vector>

namespace txops {

// Whether `command` names one of the commands below.
bool IsOperatorCommand(const std::string& command);

// Runs the operator command `command` with `args`.
// REQUIRES: IsOperatorCommand(command).
int RunOperatorCommand(const std::string& command,
                       const std::vector<std::string>& args);

// txhost check [--policy] [--json]: the self-check (txhost/check.cpp).
int RunCheck(const std::vector<std::string>& args);
// txhost setup-chains: the gateway's chains made and hooked once
// (chains.cpp).
int RunSetupChains(const std::vector<std::string>& args);
// txhost show [--json] ADDRESS|MAC|USER (show.cpp).
int RunShow(const std::vector<std::string>& args);
// txhost purge ADDRESS|MAC|USER (purge.cpp).
int RunPurge(const std::vector<std::string>& args);
// txhost sessions [--json] (sessions.cpp).
int RunSessions(const std::vector<std::string>& args);
// txhost verify [--json] [--repair [--dry-run]] (verify.cpp).
int RunVerify(const std::vector<std::string>& args);
// txhost explain --from ADDRESS --to ADDRESS ... (explain.cpp): 0 with a
// verdict, 1 when it stopped undecided or could not read the tables or the
// routes.
int RunExplain(const std::vector<std::string>& args);

}  // namespace txops

#endif  // TARVEX_TXHOST_OPERATOR_H_
