// The one way the plug-in runs an outside program.
#ifndef TARVEX_PLUGIN_RUN_PROGRAM_H_
#define TARVEX_PLUGIN_RUN_PROGRAM_H_

#include <string>
#include <vector>

// Runs argv[0] with the arguments argv[1..] as they stand (no shell ever
// sees them) and waits for it to end; its exit status is not looked at.
// A program named without '/' is found on PATH; an absolute program path
// (/usr/bin/tarvexmsg) is resolved under TARVEX_ROOT. The child inherits
// the standard streams; standard output is flushed first so that traces
// and the program's output keep their order. A program that cannot be
// started is reported on standard error with its resolved path, once per
// program for the life of the process. With
// TARVEX_DRY_RUN=1 nothing runs: "dry-run: " and argv joined by blanks are
// written to standard output instead.
// REQUIRES: argv is not empty.
void RunProgram(const std::vector<std::string>& argv);

// argv joined by single blanks: how a command line is echoed.
std::string JoinArgs(const std::vector<std::string>& argv);

#endif  // TARVEX_PLUGIN_RUN_PROGRAM_H_
