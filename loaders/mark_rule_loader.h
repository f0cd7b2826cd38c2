// Traffic-class marking: every MARK=CLASS line of the traffic match file
// becomes a CLASSIFY rule for upload ("qosup", out through RED_DEV) and one
// for download ("qosdn", out through GREEN_DEV), in table "mangle".
#ifndef TARVEX_LOADERS_MARK_RULE_LOADER_H_
#define TARVEX_LOADERS_MARK_RULE_LOADER_H_

#include <string>

#include "rules/general_rule_loader.h"

class MarkRuleLoader : public GeneralRuleLoader {
 public:
  // Reads settings_file and match_file (under TARVEX_ROOT) into items, two
  // per mapping, "qosup" first. Blanks are part of a key or value: a key
  // with blanks matches neither GREEN_DEV nor RED_DEV, and a value keeps
  // them in its rule text ("-o  eth0"). Throws Exception with "canot open
  // mysql connection", "settings file not exist." or "match file not
  // exist."; or RefusedValue, naming the file, line and key, when
  // GREEN_DEV/RED_DEV (without its blanks) is not an interface name or a
  // MARK/CLASS is not a mark/class id as iptables takes them (a blank, '#',
  // a zero byte or a control character inside, a leading zero). Nothing is
  // queued in any of these cases. In an unload a refused line is passed
  // over instead (refusals), and refused interfaces rebuild nothing.
  MarkRuleLoader();
  ~MarkRuleLoader() override {}
};

// The item of one mapping for one chain and output interface.
GeneralRuleLoader::Item MarkItem(const std::string& chain,
                                 const std::string& mark,
                                 const std::string& class_id,
                                 const std::string& out_interface);

#endif  // TARVEX_LOADERS_MARK_RULE_LOADER_H_
