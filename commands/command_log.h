// The system log line of the command running on this thread: what it was
// about, how it ended, what it changed and how long it took, collected
// while it runs and sent once at its end (plugin/syslog_line.h) unless the
// plug-in's own settings say SYSLOG=off.
#ifndef TARVEX_COMMANDS_COMMAND_LOG_H_
#define TARVEX_COMMANDS_COMMAND_LOG_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plugin/batch.h"
#include "plugin/syslog_line.h"

// How many rules a command's record added (-A, -I) and removed (-D).
struct RuleChanges {
  int added = 0;
  int removed = 0;
};

// Counts the lines of `applied` (CommandBatch::applied()) by what they did.
RuleChanges CountRuleChanges(const std::vector<CommandBatch::Applied>& applied);

// The command name ("loaduserrules", ...) that `failure_text` ("Load User
// Rules Fail!", ...) belongs to, or "" for a text no command uses.
std::string CommandNameOf(const std::string& failure_text);

// The log record of one command. While a scope lives it is the current
// one of its thread (scopes nest: the innermost is current).
class CommandLogScope {
 public:
  // Starts the clock. `command` is the command's registered name.
  explicit CommandLogScope(std::string command);
  ~CommandLogScope();
  CommandLogScope(const CommandLogScope&) = delete;
  CommandLogScope& operator=(const CommandLogScope&) = delete;

  // The command's end: `result` 0 or 1 and, for a failure, its reason.
  // Sends the line unless the plug-in's own settings turn it off or the
  // run applies nothing (dry run, record mode). Later calls do nothing.
  void Finish(int result, const std::string& reason);

  // The fields of the line as they stand now (the milliseconds so far).
  std::vector<SyslogField> Fields(int result, const std::string& reason) const;

  // The scope of the command running on this thread, or nullptr.
  static CommandLogScope* Current();

  std::optional<std::string> user, address, mac;  // user commands only
  std::optional<RuleChanges> changes;             // once the batch noted
  std::optional<bool> syslog;  // SYSLOG as the command's frame read it

 private:
  std::string command_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
  CommandLogScope* previous_;
};

// Notes the user, address and MAC the current command names (the absent
// marker "-t" noted as ""); nothing when no scope is current.
void NoteCommandSubject(const std::string& user, const std::string& ip,
                        const std::string& mac);

// Notes what the command's batch added and removed, counted from its
// record; to be called once the batch has made its last commit. Nothing
// when no scope is current.
void NoteRuleChanges(const CommandBatch& batch);

// Notes whether the plug-in's own settings, as the command's frame read
// them, leave the system log on, so that the line needs no second reading
// of the file. Nothing when no scope is current.
void NoteSyslogSetting(bool on);

#endif  // TARVEX_COMMANDS_COMMAND_LOG_H_
