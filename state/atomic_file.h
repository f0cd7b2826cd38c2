// The state folder's files: read without blocking and without following a
// link, written whole through a temporary name and a rename.
#ifndef TARVEX_STATE_ATOMIC_FILE_H_
#define TARVEX_STATE_ATOMIC_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

#include "plugin/status.h"

namespace txstate {

// The largest state file that is read: a journal of a real session is a
// few kilobytes.
inline constexpr size_t kMaxStateFile = 64u << 20;  // 64 MiB

// The text of the state file at `path`, or nullopt when nothing is there.
// The file is opened without blocking and without following a link, so a
// FIFO, a device or a link at its name is refused at once. Fails, naming
// `path` and what to do, when it is not a regular file with one link, is
// not this daemon's user's (or root's) or can be written by others, is
// larger than `limit` bytes, or cannot be read.
[[nodiscard]] StatusOr<std::optional<std::string>> ReadStateFile(
    const std::string& path, size_t limit = kMaxStateFile);

// Replaces the file at `path` with `text` (mode 0600): written to
// "PATH.tmp" and renamed over `path`; a link at either
// name is never followed. On failure `path` is as it was.
[[nodiscard]] Status WriteFileAtomically(const std::string& path,
                                         const std::string& text);

// Removes the file at `path`; a missing one is no failure.
[[nodiscard]] Status RemoveStateFile(const std::string& path);

}  // namespace txstate

#endif  // TARVEX_STATE_ATOMIC_FILE_H_
