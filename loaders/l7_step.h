// The layer-7 step of the user rule loader: a layer-7 row of a user's
// service becomes schedule rows in l7rule (login) or removes the user's
// rows (logout) instead of rule items.
#ifndef TARVEX_LOADERS_L7_STEP_H_
#define TARVEX_LOADERS_L7_STEP_H_

#include <string>

#include "loaders/user_rule_loader.h"

// For the applications of layer-7 segment `vid` (a group expanded): with
// loader.mode 1 adds one l7rule row per application in the first window of
// time name `time_name` (none for the address "-t"); with mode 0 deletes
// every row of the user's address; with an empty address, or another
// mode, does nothing. A statement that cannot run, the inserts and the
// delete included, is logged and throws Exception ("time window lookup
// failed for \"NAME\": ...", "schedule insert failed for \"APP\": ...",
// "schedule delete failed for \"IP\": ...", or that of ID2L7 and
// getifSysDef). With TARVEX_DRY_RUN=1 the inserts and the delete are
// printed, not run (db/session.h). Every value enters its statement
// quoted. A `vid` that finds no application (no such segment, or a group
// without members) throws RefusedValue naming `where` (the service_policy
// row and column), after a logout's delete.
void RunL7Step(UserRuleLoader& loader, const std::string& vid,
               const std::string& time_name, const std::string& where);

// The first window of a time_segment.time text: leading '-' skipped, the
// start up to the next '-', the end after it (leading ',' skipped) up to the
// next ',' . "08:00-12:00,14:00-18:00" -> {"08:00", "12:00"}. A text
// without '-' after its start gives an empty end; "" gives two empty texts.
struct L7Window {
  std::string start;
  std::string end;
};
L7Window FirstWindow(const std::string& time);

#endif  // TARVEX_LOADERS_L7_STEP_H_
