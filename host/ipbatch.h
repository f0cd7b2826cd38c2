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

#endif  // TARVEX_HOST_IPBATCH_H_
