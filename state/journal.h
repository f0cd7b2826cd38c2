// Journals: for each subject (a user's session at one address or MAC, the
// static filter, the traffic-class marks) the lines that may be installed
// in netfilter for it. A load writes its journal ahead of each commit
// (state unconfirmed: every line that may be installed once the commit
// ends, those it adds and those it takes back) and rewrites it after the
// commit to what is installed (state confirmed); an unload takes back every
// line its journal lists. So no death of the process leaves a rule that no
// journal lists.
//
// A journal is a text file in JournalDir() (state/state_dirs.h), mode 0600,
// written whole through a temporary name and a rename
// (state/atomic_file.h), one "KEY VALUE" per line, each value escaped with
// EscapeJournalText:
//   sysrulesloader journal 2
//   boot <the kernel's boot id when it was written>
//   state unconfirmed|confirmed
//   since <seconds since the epoch when the session began; kept across
//         relogins>
//   layout shared
//   user <NAME>            (user journals: the fields of the login; the MAC
//   address <ADDRESS>       normalised, state/mac_key.h, or "-t")
//   mac <MAC>
//   line <LINE>            one per line, in the order applied
//   origin <TEXT>          optional, after the line it belongs to: the
//                          policy rows it was built from (state/origin.h)
// Readers skip keys they do not know (room for later fields) but never run
// them. Format 1 (header "sysrulesloader journal 1": boot, user, address,
// mac, line only; always confirmed) is still read; a newer format is
// refused by name. A journal whose boot id is not the running kernel's is
// of an earlier boot: its rules may have been restored by a persistence
// service, so it is still taken back where its rules are present.
#ifndef TARVEX_STATE_JOURNAL_H_
#define TARVEX_STATE_JOURNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/status.h"
#include "state/state_dirs.h"

namespace txstate {

inline constexpr char kJournalHeader1[] = "sysrulesloader journal 1";
inline constexpr char kJournalHeader[] = "sysrulesloader journal 2";
inline constexpr char kJournalHeaderStem[] = "sysrulesloader journal ";

// What a journal is of, which decides the lines it may hold.
enum class JournalKind {
  kUser,    // useraccess, proxyinput (filter), authmangle (mangle), with
            // the journal's own address, range or MAC as source
  kStatic,  // fwdpolicy (filter)
  kMarks,   // qosup, qosdn (mangle)
};

// The kind of the journal with file name `name`: "static", "marks", or a
// user journal.
JournalKind JournalKindOfName(std::string_view name);

// The key of a user's session: the address, or "mac-" and the normalised
// MAC for a login by MAC alone (its MAC lock and journal are keyed by it).
// REQUIRES: `address` is given, or `mac` is a MAC NormalisedMac takes.
std::string UserKey(const std::string& address, const std::string& mac);

// File name (inside JournalDir) of the journal of `name` at `key`.
std::string UserJournalName(std::string_view name, std::string_view key);

struct Journal {
  int format = 2;         // as read; always written as 2
  std::string boot;       // boot id at writing
  bool confirmed = true;  // false: written ahead of a commit
  long long since = 0;    // the session's start (user journals)
  std::string layout = "shared";
  std::string user;                  // user journals only
  std::string address;               // user journals only
  std::string mac;                   // user journals only
  std::vector<std::string> lines;    // the lines, as queued
  std::vector<std::string> origins;  // one per line ("" for none)
};

// Backslash, line feed, carriage return and the other control characters
// escaped ("\\", "\n", "\r", "\xHH"), so a value is always one line.
std::string EscapeJournalText(std::string_view text);
// The inverse of EscapeJournalText; nullopt for a malformed escape.
std::optional<std::string> UnescapeJournalText(std::string_view text);

// The text of `j` in format 2.
std::string FormatJournal(const Journal& j);

// The journal in `text`, read from `path` (named in a failure): format 1 or
// 2. Fails on another header (a newer format by its number), a malformed
// escape or line, and in format 1 on an unknown key.
[[nodiscard]] StatusOr<Journal> ParseJournal(std::string_view text,
                                             const std::string& path);

// Whether every line of `j` is one this subject could have written: an
// "iptables" line that adds a rule (-A or -I) to a chain of `kind`'s, in
// that chain's table, and for a user journal whose every source match
// (-s, --src-range, --mac-source) is the journal's own address or MAC and
// not negated. Fails naming `path` and the first foreign line.
[[nodiscard]] Status CheckJournalLines(const Journal& j, JournalKind kind,
                                       const std::string& path);

// The journal at `path` (ReadStateFile: no link, no FIFO, one link, at most
// 64 MiB), parsed and checked for its kind (JournalKindOfName of the file
// name); nullopt when there is none. Every failure names `path`.
[[nodiscard]] StatusOr<std::optional<Journal>> ReadJournalFile(
    const std::string& path);

// Writes `j` to `path` (WriteFileAtomically); on failure `path` is as it was.
[[nodiscard]] Status WriteJournalFile(const std::string& path,
                                      const Journal& j);

// Removes the journal at `path`; a missing one is no failure.
[[nodiscard]] Status RemoveJournalFile(const std::string& path);

}  // namespace txstate

#endif  // TARVEX_STATE_JOURNAL_H_
