// The end of an unload that went on past refused stored values: it removed
// what its journal lists (or, without one, what the rows that pass
// rebuild), and now says what is still installed and fails naming the rows.
#ifndef TARVEX_COMMANDS_UNLOAD_REFUSALS_H_
#define TARVEX_COMMANDS_UNLOAD_REFUSALS_H_

#include <string>
#include <vector>

#include "commands/command_frame.h"

// Does nothing when `refusals` (RefusedValue messages) is empty. Otherwise
// writes to standard error what is still installed: with a journal, only
// the journal's lines whose delete did not take effect; without one, the
// rules of the refused rows, which could not be rebuilt, named by their
// rows. `what` names the rules the refused rows stand for ("the rules of
// these rows").
// REQUIRES: the unload's deletes are committed (or queued for the frame's
// end when `committed` is false).
void TellRefusals(const std::vector<std::string>& refusals, CommandFrame& frame,
                  const std::string& what, bool committed = true);

// Does nothing when `refusals` is empty. Otherwise TellRefusals, then
// throws Exception with the refusals joined by "; ".
void FailOnRefusals(const std::vector<std::string>& refusals,
                    CommandFrame& frame, const std::string& what,
                    bool committed = true);

#endif  // TARVEX_COMMANDS_UNLOAD_REFUSALS_H_
