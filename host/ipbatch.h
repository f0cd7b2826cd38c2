// The host library's iptables batch executor.
//
// Lines are queued per calling thread and applied together by a commit.
// ipbatch("commit") reports failures only on standard error, one line each;
// ipbatch_commit_checked also tells the caller the outcome of every line and
// can commit all or nothing.
//
// Every report line of the executor on standard error is one whole line:
// control characters of the line or of iptables' message are shown escaped
// ("\0", "\n", "\t", "\x01", ...). Outcomes of a commit:
//   applied      the line is in place (record and dry-run mode: the line is
//                well formed; nothing is applied in those modes)
//   refused      iptables refused it, it is not an iptables line, or the
//                iptables program hung: its CPU time (with its
//                descendants') did not grow for the time limit
//                (IPTABLES_TIMEOUT in /var/tarvex/ipbatch/settings, default
//                10 seconds), and it was ended; a program that keeps working
//                is never ended. Reported "ipbatch: refused: LINE: MESSAGE"
//   absent       a delete (-D) of a rule that is not in its chain: the goal
//                of the line already holds. Reported quietly as
//                "ipbatch: already absent: LINE" and not a failure. A delete
//                in a chain that does not exist is refused instead.
//   not applied  (all-or-nothing only) the line would have been applied, but
//                another line of the commit was refused
#ifndef TARVEX_HOST_IPBATCH_H_
#define TARVEX_HOST_IPBATCH_H_

#include <string>

// Queues one complete command line ("iptables -A  chain ...") on the calling
// thread's queue, bytes as they are (a NUL in the line is kept and makes the
// line refused at the commit). The text "commit" applies the queue instead,
// as the C form. Returns 0.
int ipbatch(const std::string& line);

extern "C" {
// "commit": applies every line queued on this thread since the last commit,
// in queue order, and empties the queue (best effort: a refused line does not
// keep the others from being applied). Returns 0 when every line was applied
// or already absent, 1 when at least one was refused (each one reported).
// Any other text is queued as a line, as the std::string form does.
int ipbatch(const char* word);

enum { IPBATCH_BEST_EFFORT = 0, IPBATCH_ALL_OR_NOTHING = 1 };
enum {
  IPBATCH_APPLIED = 0,
  IPBATCH_REFUSED = 1,
  IPBATCH_ABSENT = 2,
  IPBATCH_NOT_APPLIED = 3
};

// Called once per queued line: `line` is the line as queued (cut at a NUL,
// if it holds one), `message` iptables' message or the reason for a REFUSED
// line, else "". Both texts are valid only during the call.
typedef void (*ipbatch_outcome_fn)(void* context, int outcome, const char* line,
                                   const char* message);

// Commits the calling thread's queue and empties it.
//
// IPBATCH_BEST_EFFORT: as ipbatch("commit"); outcomes are APPLIED, REFUSED
// or ABSENT.
// IPBATCH_ALL_OR_NOTHING: either every line that is not ABSENT is applied,
// or none of them stays applied: when any line is refused, the lines of
// tables already applied in this commit are undone (their -A/-I deleted
// again, in reverse order; an undo that fails is reported as
// "ipbatch: undo failed: LINE: MESSAGE" and its line keeps the outcome
// APPLIED), every refused line of the commit is found and reported, and
// every other line gets NOT_APPLIED. A commit in which nothing is refused
// costs one iptables-restore run per table, as a best-effort commit does.
// Any other mode is taken as IPBATCH_BEST_EFFORT.
//
// Then calls fn (when not null) once for every queued line, in queue order,
// after the commit has finished and its lock is released (so fn may queue
// and commit lines of its own). Returns the number of REFUSED lines.
int ipbatch_commit_checked(int mode, ipbatch_outcome_fn fn, void* context);

// Calls fn with every rule line of `table` as "iptables-save -t TABLE"
// prints it ("-A chain ..."), in order, after any commit running on another
// thread has finished. Returns 0, or -1 (the reason on standard error) when
// the rules cannot be read: no such table, a name that is not a plain table
// name, iptables-save missing or hung (see the time limit above). In
// record or dry-run mode: 0 and no lines. The line passed to fn is valid only
// during the call.
int ipbatch_list_rules(const char* table,
                       void (*fn)(void* context, const char* line),
                       void* context);
}

#endif  // TARVEX_HOST_IPBATCH_H_
