// The check module's DoLog: the value checks it shares with the plug-in log
// each refusal as a command does, but the check reports them as findings
// of its own, so their log lines are not written.
#include "plugin/log.h"

int DoLog(const char* /*format*/, ...) { return 0; }
