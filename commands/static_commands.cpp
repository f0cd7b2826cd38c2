/*
 * Installs and removes the static filter rules through a StaticRuleLoader. Each command runs as a
 * body inside RunFramedCommand: it sets the success reply, opens the frame, and lets the loader
 * work. Failures leave the body as exceptions, so its only return value is 0.
 */
#include <memory>
#include <string>
#include <vector>

#include "state/journal.h"
#include "loaders/static_rule_loader.h"
#include "commands/command_frame.h"
#include "commands/unload_refusals.h"
#include "plugin/commands.h"
#include "plugin/log.h"

namespace {

// The lock and journal of the static filter.
FrameSubject StaticSubject() {
  FrameSubject subject;
  // One name serves as lock and journal for both commands, which ties an unload to the journal of
  // the load before it.
  subject.lock_name = txstate::kStaticJournal;  // lock/static
  subject.journal_name = txstate::kStaticJournal;
  return subject;
}

}  // namespace

int load_staticrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunFramedCommand(
      reply, "Load Static Rules Fail!", BatchKind::kLoad,
      [&](CommandFrame& frame) {
        reply = "Load Static Rules.";
        DoLog("\n----------- StaticRuleLoader -----------\n");
        frame.Open(StaticSubject());
        std::unique_ptr<RuleLoader> loader =
            std::make_unique<StaticRuleLoader>();
        loader->Load();
        return 0;
      });
}

int unload_staticrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunFramedCommand(
      reply, "Unload Static Rules Fail!", BatchKind::kUnload,
      [&](CommandFrame& frame) {
        reply = "Unload Static Rules.";
        DoLog("\n----------- StaticRuleLoader -----------\n");
        frame.Open(StaticSubject());
        std::unique_ptr<StaticRuleLoader> loader =
            std::make_unique<StaticRuleLoader>();
        loader->Unload();
        // Comes last so that refused rows do not stop the removal of the others; any refusal then
        // throws and the success return is not reached.
        FailOnRefusals(loader->refusals, frame, "the rules");
        return 0;
      },
      "unload exception...\n");
}
