/*
 * Gathers facts about a running command and sends them as one system log line when it ends. A
 * scope object registers itself per thread, so code deeper in the call chain can add the user,
 * addresses, rule counts and log setting through the free Note functions without being handed the
 * object. Those functions do nothing when the thread has no scope. Finish turns what was noted
 * into fields and sends them, so anything noted after it is missing from the line.
 */
#include "commands/command_log.h"

#include <unistd.h>

#include <ctime>

#include "host/dry_run.h"
#include "lines/inverse.h"
#include "commands/own_settings_file.h"

namespace {

// The innermost live scope of this thread, or null. Scopes form a stack through previous_, so they
// must be destroyed on their own thread in reverse order of creation.
thread_local CommandLogScope* current_scope = nullptr;

std::string Given(const std::string& value) {
  return value == "-t" ? "" : value;
}

// Whether the plug-in's own settings leave the system log on, for a
// command that ended before its frame read them (a usage reply). A file
// that cannot be read or holds a bad value leaves it at its default (on):
// the line says that the command ran, and whatever reads the settings for
// the command itself reports the fault.
bool SyslogOn() {
  StatusOr<txstate::OwnSettings> own = ReadOwnSettings();
  return own.ok() ? own->syslog : txstate::OwnSettings().syslog;
}

}  // namespace

// Counts by action, not by net effect: two appends, one insert and one delete give added 3,
// removed 1. Other actions count as neither.
RuleChanges CountRuleChanges(
    const std::vector<CommandBatch::Applied>& applied) {
  RuleChanges changes;
  for (const CommandBatch::Applied& a : applied) {
    switch (txlines::FindCommand(txlines::SplitWords(a.line)).action) {
      case txlines::Action::kAppend:
      case txlines::Action::kInsert:
        ++changes.added;
        break;
      case txlines::Action::kDelete:
        ++changes.removed;
        break;
      default:
        break;
    }
  }
  return changes;
}

// Needs the exact failure text: "Load Match Rules Fail!" gives "loadmarkrules", while a text that
// differs in one character gives an empty name.
std::string CommandNameOf(const std::string& failure_text) {
  static const char* const kNames[][2] = {
      {"Load User Rules Fail!", "loaduserrules"},
      {"Unload User Rules Fail!", "unloaduserrules"},
      {"Load Static Rules Fail!", "loadstaticrules"},
      {"Unload Static Rules Fail!", "unloadstaticrules"},
      {"Load Match Rules Fail!", "loadmarkrules"},
      {"Unload Match Rules Fail!", "unloadmarkrules"},
  };
  for (const auto& row : kNames) {
    if (failure_text == row[0]) return row[1];
  }
  return "";
}

CommandLogScope::CommandLogScope(std::string command)
    : command_(std::move(command)),
      start_(std::chrono::steady_clock::now()),
      previous_(current_scope) {
  current_scope = this;
}

CommandLogScope::~CommandLogScope() { current_scope = previous_; }

CommandLogScope* CommandLogScope::Current() { return current_scope; }

std::vector<SyslogField> CommandLogScope::Fields(
    int result, const std::string& reason) const {
  std::vector<SyslogField> fields = {{"command", command_}};
  if (user) fields.push_back({"user", *user});
  if (address) fields.push_back({"address", *address});
  if (mac) fields.push_back({"mac", *mac});
  fields.push_back({"result", result == 0 ? "ok" : "failed"});
  // Without noted changes both counts are left out, which keeps "not known" apart from 0.
  if (changes) {
    fields.push_back({"added", std::to_string(changes->added)});
    fields.push_back({"removed", std::to_string(changes->removed)});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  fields.push_back({"ms", std::to_string(elapsed.count())});
  if (result != 0) fields.push_back({"reason", reason});
  return fields;
}

void CommandLogScope::Finish(int result, const std::string& reason) {
  // The first call wins, even if it sends nothing because logging is off.
  if (finished_) return;
  finished_ = true;
  // A noted setting takes precedence; the settings file is read only when none was noted.
  if (TarvexAppliesNothing() || !(syslog ? *syslog : SyslogOn())) return;
  (void)SendSyslogDatagram(FormatSyslogLine(Fields(result, reason), result != 0,
                                            std::time(nullptr),
                                            static_cast<long>(::getpid())));
}

void NoteCommandSubject(const std::string& user, const std::string& ip,
                        const std::string& mac) {
  CommandLogScope* scope = CommandLogScope::Current();
  if (scope == nullptr) return;
  scope->user = user;
  scope->address = Given(ip);
  scope->mac = Given(mac);
}

void NoteRuleChanges(const CommandBatch& batch) {
  CommandLogScope* scope = CommandLogScope::Current();
  if (scope == nullptr) return;
  // Replaces an earlier count, so the last batch noted is the one logged.
  scope->changes = CountRuleChanges(batch.applied());
}

void NoteSyslogSetting(bool on) {
  CommandLogScope* scope = CommandLogScope::Current();
  if (scope != nullptr) scope->syslog = on;
}
