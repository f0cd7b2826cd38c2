/*
 * Recognises the operator commands by name and hands their arguments to the matching function;
 * both functions list the names, so a new command must be added to each.
 */
#include "txhost/operator.h"

namespace txops {

bool IsOperatorCommand(const std::string& command) {
  return command == "check" || command == "setup-chains" || command == "show" ||
         command == "purge" || command == "sessions" || command == "verify" ||
         command == "explain";
}

int RunOperatorCommand(const std::string& command,
                       const std::vector<std::string>& args) {
  if (command == "check") return RunCheck(args);
  if (command == "setup-chains") return RunSetupChains(args);
  if (command == "show") return RunShow(args);
  if (command == "sessions") return RunSessions(args);
  if (command == "verify") return RunVerify(args);
  if (command == "explain") return RunExplain(args);
  // Purge is the fallback, so a name accepted above but not dispatched here would run it.
  return RunPurge(args);
}

}  // namespace txops
