// Small questions about one user that the login and logout commands and the
// user rule loader ask before they build any rule, the writer of the
// per-user policy file, and the text utilities that go with them.
//
// Every database lookup runs in the command's database session
// (db/session.h; a session of its own outside a command) and every value
// placed into a statement is escaped for a string literal. A statement that
// cannot run is logged "canot execute query:..." and throws Exception with
// the lookup's reason: no lookup answers "nothing" for a failure.
#ifndef TARVEX_DB_USER_LOOKUPS_H_
#define TARVEX_DB_USER_LOOKUPS_H_

#include <cstdio>
#include <string>
#include <vector>

// Outcome of get_monitor_flag.
enum class AccountLookup {
  kFound,      // at least one account row
  kNoAccount,  // no account row has the name (logged "rows == 0 ...")
};

// Reads the monitor flag (account.ifCtl, at most 63 characters) of the
// account rows whose login is `name`: the last row with a non-NULL value
// wins; when no row has one, *flag keeps its contents. A statement that
// cannot run throws Exception("account lookup failed: ...") with *flag
// unchanged; it never ends the process.
AccountLookup get_monitor_flag(const std::string& name, std::string* flag);

// Writes the policy rows of user `name` into the file `path` (resolved
// under TARVEX_ROOT, created mode 0600 or emptied), one line per complete
// row in ascending id: "service time action level\r\n", the blanks around
// the lists' commas and the fields dropped. Results: 0 written; 3 the user
// has no policy rows (the file is left empty); 1 the file could not be
// written, and then *error (when given) says "cannot write <resolved
// path>: <reason>"; *error is empty after 0 and 3. The file is opened
// without following a link: a symbolic link, a file with another (hard)
// link or anything but a regular file at `path` is refused and left
// unchanged, so nothing outside the policy folder is ever written or
// re-moded. A failure to open it is reported on stdout ("\topen file PATH
// error!"). A policy statement that cannot run throws
// Exception("policy lookup failed: ..."). Throws Exception (logged, the
// file left empty) naming the row and column when a field would still hold
// a blank, a line break, a zero byte or a control character, or is longer
// than its limit (65,534 characters for the service list, 127 for the
// others): a field is never cut. The policy directory is not created.
// *ids (when given) receives the user_policy id of each line written, in
// the order of the lines.
int get_userpolicy(const std::string& name, const std::string& path,
                   std::string* error = nullptr,
                   std::vector<std::string>* ids = nullptr);

// 1 when ENABLE of /var/tarvex/pf/settings is exactly "on", else 0. Writes
// the value it read to stdout. A settings file that is there but cannot be
// read throws Exception (plugin/settings.h).
int getAuth();

// Whether application protocol `lname` is one of the system's own: 1 when
// the last non-empty L7_segment.ifSysDef of its rows contains '1', 0
// otherwise, 2 when no row names it. A statement that cannot run throws
// Exception("system application lookup failed for \"NAME\": ...").
int getifSysDef(const std::string& lname);

// The MAC lock of account `name`: 3 when the last row's ipbindmac is
// exactly "on", 4 otherwise; 2 no such user. A statement that cannot run
// throws Exception("account lookup failed: ...").
int get_ipLockmac(const std::string& name);

// The pieces of `text` between commas, in order; runs of commas count as
// one separator and no piece is empty. Keeps every piece whole.
std::vector<std::string> split_time_service(const std::string& text);

// Writes the `length` bytes of `data` to `stream`. 1 when the last byte was
// written, 0 otherwise (also for length 0).
int writefile(FILE* stream, const char* data, size_t length);

// The last piece of `text` split at runs of '=' into *value, when there is
// more than one piece; with a single piece *value is unchanged. Returns
// *value.
std::string& str_tok(const std::string& text, std::string* value);

// The first line of file `path` (resolved under TARVEX_ROOT) without its
// last character (the line feed when it has one) into *line. 0 read; -1 the
// file cannot be opened or has no line (the latter logged); *line is then
// unchanged.
int get_line(const std::string& path, std::string* line);

#endif  // TARVEX_DB_USER_LOOKUPS_H_
