// The host library's iptables batch executor.
//
// Lines are queued per calling thread and applied together by a commit.
// Neither form reports which line failed to the caller: failures are written
// to standard error by the executor itself, one line each.
#ifndef TARVEX_HOST_IPBATCH_H_
#define TARVEX_HOST_IPBATCH_H_

#include <string>

// Queues one complete command line ("iptables -A  chain ...") on the calling
// thread's queue. The text "commit" applies the queue instead, as the C form.
// Returns 0.
int ipbatch(const std::string& line);

extern "C" {
// "commit": applies every line queued on this thread since the last commit,
// in queue order, and empties the queue. Returns 0 when every line was
// applied, 1 when at least one was refused or failed (each one reported).
// Any other text is queued as a line, as the std::string form does.
int ipbatch(const char* word);
}

// Optional exports of the host library. A plug-in looks them up at run time
// (dlsym(RTLD_DEFAULT, "ipbatch_commit_checked")), so that it still runs on
// a host that lacks them, with the plain commit above.
//
// ipbatch_commit_checked: commits this thread's queue as "commit" does and
// calls fn(context, outcome, line, message) for every line. Mode
// IPBATCH_ALL_OR_NOTHING: every line that is not ABSENT is applied, or none
// stays applied (across filter and mangle); each refused line is reported,
// the others are NOT_APPLIED. IPBATCH_BEST_EFFORT: as "commit". A "-D" of a
// rule that is not there is ABSENT in both modes, reported as
// "ipbatch: already absent: LINE" and not counted. Returns the number of
// REFUSED lines.
//
// ipbatch_list_rules: calls fn(context, line) for each rule of `table` as
// iptables-save writes it ("-A chain ..."). Returns 0, or non-zero when the
// table cannot be read.
extern "C" {
enum { IPBATCH_BEST_EFFORT = 0, IPBATCH_ALL_OR_NOTHING = 1 };
enum { IPBATCH_APPLIED = 0, IPBATCH_REFUSED = 1, IPBATCH_ABSENT = 2, IPBATCH_NOT_APPLIED = 3 };
typedef void (*ipbatch_outcome_fn)(void* context, int outcome, const char* line, const char* message);
int ipbatch_commit_checked(int mode, ipbatch_outcome_fn fn, void* context); // returns #REFUSED
int ipbatch_list_rules(const char* table, void (*fn)(void* context, const char* line), void* context);
}

#endif  // TARVEX_HOST_IPBATCH_H_
