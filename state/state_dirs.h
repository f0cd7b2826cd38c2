// The plug-in's state folder on the gateway and the names inside it.
//
// Layout, under TARVEX_ROOT (host/tarvex_root.h):
//   /var/lib/sysrulesloader/            mode 0700, never a link
//     journal/user_<NAME>_<KEY>         one per user and address (or MAC)
//     journal/replaced_<NAME>_<KEY>     a session another login took over
//     journal/static                    the static filter
//     journal/marks                     the traffic-class marks
//     lock/addr-NN                      NN = hash of the key, 00..63
//     lock/static, lock/marks
// NAME and KEY are encoded with EncodeStateName.
#ifndef TARVEX_STATE_STATE_DIRS_H_
#define TARVEX_STATE_STATE_DIRS_H_

#include <string>
#include <string_view>

#include "plugin/status.h"

namespace txstate {

inline constexpr char kStateDir[] = "/var/lib/sysrulesloader";
inline constexpr char kStaticJournal[] = "static";
inline constexpr char kMarksJournal[] = "marks";

// The folders as resolved under TARVEX_ROOT.
std::string StateDir();
std::string JournalDir();
std::string LockDir();

// `text` with every byte outside [A-Za-z0-9.:-] written as %XX (upper-case
// hex), so that any user name or address is one safe file name part.
std::string EncodeStateName(std::string_view text);

// Makes StateDir() and its two folders (mode 0700) where missing. Fails,
// naming the folder, when one cannot be made, is not a real folder (a link
// is refused), or is another user's (root's is taken) or writable by group
// or others; what exists is then left as it is.
Status EnsureStateDirs();

}  // namespace txstate

#endif  // TARVEX_STATE_STATE_DIRS_H_
