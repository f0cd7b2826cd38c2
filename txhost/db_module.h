// The database module beside txhost (libtxhost_dbcheck.so), loaded only by
// the operator commands that need the database, so that txhost itself never
// loads the client library (the plug-in brings its own copy).
#ifndef TARVEX_TXHOST_DB_MODULE_H_
#define TARVEX_TXHOST_DB_MODULE_H_

#include <string>
#include <utility>
#include <vector>

#include "plugin/status.h"

namespace txops {

// The symbol `name` of the module, loading it on first use (kept until the
// process ends); nullptr with *error saying why and what to do.
void* DbModuleSymbol(const char* name, std::string* error);

// Deletes the l7rule rows whose userip is one of `addresses`, in one
// transaction, or with `dry_run` counts them. The number of rows, or why
// none was deleted.
::StatusOr<long> DeleteL7Rule(const std::vector<std::string>& addresses,
                              bool dry_run);

// The number of l7rule rows of each userip (sorted by userip), or why they
// cannot be read.
::StatusOr<std::vector<std::pair<std::string, long>>> CountL7Rule();

}  // namespace txops

#endif  // TARVEX_TXHOST_DB_MODULE_H_
