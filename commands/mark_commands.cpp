#include <memory>
#include <string>
#include <vector>

#include "loaders/mark_rule_loader.h"
#include "plugin/commands.h"
#include "plugin/log.h"
#include "plugin/run_command.h"

int load_markrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunCommand(reply, "Load Match Rules Fail!", [&] {
    reply = "Load Mark Rules.";
    DoLog("\n----------- MarkRuleLoader -----------\n");
    std::unique_ptr<RuleLoader> loader = std::make_unique<MarkRuleLoader>();
    loader->Load();
    return 0;
  });
}

int unload_markrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunCommand(reply, "Unload Match Rules Fail!", [&] {
    reply = "Unload Mark Rules.";
    DoLog("\n----------- MarkRuleLoader -----------\n");
    std::unique_ptr<RuleLoader> loader = std::make_unique<MarkRuleLoader>();
    loader->Unload();
    return 0;
  });
}
