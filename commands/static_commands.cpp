#include <memory>
#include <string>
#include <vector>

#include "loaders/static_rule_loader.h"
#include "plugin/commands.h"
#include "plugin/log.h"
#include "plugin/run_command.h"

int load_staticrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunCommand(reply, "Load Static Rules Fail!", [&] {
    reply = "Load Static Rules.";
    DoLog("\n----------- StaticRuleLoader -----------\n");
    std::unique_ptr<RuleLoader> loader = std::make_unique<StaticRuleLoader>();
    loader->Load();
    return 0;
  });
}

int unload_staticrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunCommand(
      reply, "Unload Static Rules Fail!",
      [&] {
        reply = "Unload Static Rules.";
        DoLog("\n----------- StaticRuleLoader -----------\n");
        std::unique_ptr<RuleLoader> loader =
            std::make_unique<StaticRuleLoader>();
        loader->Unload();
        return 0;
      },
      "unload exception...\n");
}
