/*
 * Installs and removes the traffic-class mark rules. Both commands pass a body to
 * RunFramedCommand, which supplies the frame; the body sets the success reply, opens the frame on
 * the marks' lock and journal, and then runs a MarkRuleLoader. The unload has one more step, which
 * turns rows refused on the way into a failure.
 */
#include <memory>
#include <string>
#include <vector>

#include "state/journal.h"
#include "loaders/mark_rule_loader.h"
#include "commands/command_frame.h"
#include "commands/unload_refusals.h"
#include "plugin/commands.h"
#include "plugin/log.h"

namespace {

// The lock and journal of the traffic-class marks.
FrameSubject MarksSubject() {
  // Load and unload share this subject, so both work under one lock name and the unload looks in
  // the journal that the load names.
  FrameSubject subject;
  subject.lock_name = txstate::kMarksJournal;  // lock/marks
  subject.journal_name = txstate::kMarksJournal;
  return subject;
}

}  // namespace

int load_markrules(std::vector<std::string>& /*args*/, std::string& reply) {
  // CommandNameOf recognises the command by this exact text, "Match" included.
  return RunFramedCommand(reply, "Load Match Rules Fail!", BatchKind::kLoad,
                          [&](CommandFrame& frame) {
                            reply = "Load Mark Rules.";
                            DoLog("\n----------- MarkRuleLoader -----------\n");
                            frame.Open(MarksSubject());
                            std::unique_ptr<RuleLoader> loader =
                                std::make_unique<MarkRuleLoader>();
                            loader->Load();
                            return 0;
                          });
}

int unload_markrules(std::vector<std::string>& /*args*/, std::string& reply) {
  return RunFramedCommand(reply, "Unload Match Rules Fail!", BatchKind::kUnload,
                          [&](CommandFrame& frame) {
                            reply = "Unload Mark Rules.";
                            DoLog("\n----------- MarkRuleLoader -----------\n");
                            frame.Open(MarksSubject());
                            std::unique_ptr<MarkRuleLoader> loader =
                                std::make_unique<MarkRuleLoader>();
                            loader->Unload();
                            // Has to follow Unload, whose refusals it reads. It throws if there
                            // are any, so 0 is returned only when no row was refused.
                            FailOnRefusals(loader->refusals, frame,
                                           "the rules");
                            return 0;
                          });
}
