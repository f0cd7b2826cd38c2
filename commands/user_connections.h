// The end of a user's connections when the user's session ends: with
// CUT_CONNECTIONS on, once a logout (or a login taking the address over)
// has removed the session's rules, its connection tracking entries are
// deleted, so that connections opened while logged in stop passing where
// the gateway accepts established traffic before the user chains.
#ifndef TARVEX_COMMANDS_USER_CONNECTIONS_H_
#define TARVEX_COMMANDS_USER_CONNECTIONS_H_

#include <string>

#include "plugin/status.h"
#include "state/own_settings.h"

// With settings.cut_connections, deletes every entry whose original or
// reply source is `ip` (an address or a range, as the command was given
// it) and writes the outcome line to standard output: "cut connections of
// IP: N deleted" (a dry run or record mode counts them only: "cut
// connections of IP: N would be deleted"). A login by MAC alone (`ip`
// absent: "" or "-t") cuts nothing and says so. Nothing at all when the
// setting is off. No entries is a success. A failure says what failed and
// that the rules are removed nonetheless; the caller makes it part of the
// command's failure after its other steps.
// REQUIRES: the session's rules are already gone.
Status CutUserConnections(const std::string& ip,
                          const txstate::OwnSettings& settings);

#endif  // TARVEX_COMMANDS_USER_CONNECTIONS_H_
