// The reply/result convention shared by every command function.
#ifndef TARVEX_COMMANDS_RUN_COMMAND_H_
#define TARVEX_COMMANDS_RUN_COMMAND_H_

#include <cstdio>
#include <string>

#include "commands/command_log.h"
#include "db/session.h"
#include "plugin/exception.h"
#include "plugin/log.h"

// Runs `body` under the command's handler for Exception, inside the
// command's database session (db/session.h): every lookup of the command
// shares its one connection, closed when `body` ends. `body` sets the
// success reply itself and returns the command's result. When an Exception
// reaches the handler: `before` (if not null) is written to standard output,
// `reply` becomes `failure_text` followed directly by the message, the
// message is logged as "Exception:%s\n", and the result is 1. Exceptions of
// other types pass through to the host. Either way the command's line goes
// to the system log (commands/command_log.h): its result, and as the reason
// of a failure the Exception's message or the reply.
template <typename Body>
int RunCommand(std::string& reply, const char* failure_text, Body&& body,
               const char* before = nullptr) {
  CommandLogScope log(CommandNameOf(failure_text));
  try {
    DbScope session;
    const int result = body();
    log.Finish(result, reply);
    return result;
  } catch (Exception& e) {
    if (before != nullptr) std::fputs(before, stdout);
    reply = failure_text + e.message;
    DoLog("Exception:%s\n", e.message.c_str());
    log.Finish(1, e.message);
    return 1;
  } catch (...) {
    log.Finish(1, "an unexpected exception");
    throw;
  }
}

#endif  // TARVEX_COMMANDS_RUN_COMMAND_H_
