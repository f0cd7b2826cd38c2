// One address, one session: the user journals that another login at the
// same address takes over, and the marker a replaced session leaves.
//
// A login at an address takes over every other user's journal at that
// address, at a range that contains it, or with the same MAC. The replaced
// session leaves a marker, journal/replaced_<NAME>_<KEY>, naming the user
// who took it:
//   sysrulesloader replaced 1
//   user <NAME>
//   address <ADDRESS>
//   by <USER>
// so that the replaced user's later logout there removes nothing (the new
// user's rules may have the same texts). The replaced user's next login at
// that key removes the marker.
#ifndef TARVEX_STATE_SESSIONS_H_
#define TARVEX_STATE_SESSIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "plugin/status.h"
#include "state/journal.h"

namespace txstate {

struct FoundJournal {
  std::string path;
  Journal journal;
};

// The user journals in JournalDir() of users other than `user` that a login
// of `user` at `address` (may be "" or "-t") with `mac` (normalised, or
// "-t"/"") takes over: the same address, a range containing it, or the
// same MAC. Sorted by path. Journals that cannot be read are left out and
// reported in *skipped.
std::vector<FoundJournal> JournalsToTakeOver(const std::string& user,
                                             const std::string& address,
                                             const std::string& mac,
                                             std::vector<std::string>* skipped);

// File name (inside JournalDir) of the marker of `name`'s replaced session
// at `key`.
std::string ReplacedMarkerName(const std::string& name, const std::string& key);

// Writes the marker at `path`: `name`'s session at `address` was taken by
// `by`.
[[nodiscard]] Status WriteReplacedMarker(const std::string& path,
                                         const std::string& name,
                                         const std::string& address,
                                         const std::string& by);

// Who took the session whose marker is at `path`; nullopt when there is no
// marker. Fails, naming `path`, on a file that is not a marker.
[[nodiscard]] StatusOr<std::optional<std::string>> ReadReplacedBy(
    const std::string& path);

}  // namespace txstate

#endif  // TARVEX_STATE_SESSIONS_H_
