// The loader of one user's access rules: the user's policy rows, written to
// the per-user policy file and read back record by record, become rule items
// of "useraccess" (or, with gateway authentication on, mark items of
// "authmangle"); layer-7 rows keep the user's rows of l7rule instead.
#ifndef TARVEX_LOADERS_USER_RULE_LOADER_H_
#define TARVEX_LOADERS_USER_RULE_LOADER_H_

#include <cstdio>
#include <string>
#include <vector>

#include "host/configvar.h"
#include "rules/general_rule_loader.h"
#include "state/origin.h"

class UserRuleLoader : public GeneralRuleLoader {
 public:
  // Builds the complete item list of user `userName` at address `userIP`
  // (one address, a range "a-b", or "-t") with MAC `userMAC` (or "-t").
  // `mode` 1 (login) adds the user's layer-7 schedule rows, 0 (logout)
  // deletes them; the items do not depend on it. Throws Exception("canot
  // open mysql connection") when no connection can be had, Exception("cannot
  // write <policy file>: <reason>") when the per-user policy file cannot be
  // rewritten (it is then not read at all), a settings file's or a
  // lookup's Exception when one of those cannot be read, RefusedValue when
  // a stored value or a reference of the policy is refused (values/
  // row_checks.h): never a partial list. In an unload a refused row or
  // service is passed over instead (refusals). A name or address with '/'
  // gets no items and no file access.
  UserRuleLoader(const std::string& userName, const std::string& userIP,
                 const std::string& userMAC, int mode);
  ~UserRuleLoader() override;

  std::string userIP;
  std::string userName;
  std::string userMAC;
  std::string policyPath;  // userconf_file + userName + "_" + userIP
  int mode;
  // The user_policy id of the record being handled ("" when unknown), for
  // the failures that name its row.
  std::string policyRow;
  // The user_policy row of the policy line being read (state/origin.h),
  // for the origin of the items built from it.
  txstate::OriginRow policyOrigin;

 private:
  // Runs the service step for every pair of time and service name of one
  // policy file line.
  // `id` is the line's user_policy id ("" when not known).
  void HandleRecord(const std::string& line, const std::string& id, int auth,
                    ConfigVAR& settings);
};

// The longest policy file line read as one record; the rest of a longer
// line is read as the next record.
constexpr size_t kPolicyRecordLimit = 65662;

// Reads the next record of `file` into *line: up to and including the next
// line feed, or kPolicyRecordLimit characters, whichever comes first. False
// at end of file with nothing read.
bool ReadPolicyRecord(FILE* file, std::string* line);

// The fields of a record: maximal runs of characters other than blank,
// carriage return and line feed.
std::vector<std::string> SplitPolicyRecord(const std::string& line);

#endif  // TARVEX_LOADERS_USER_RULE_LOADER_H_
