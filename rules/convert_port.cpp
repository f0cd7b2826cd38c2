/*
 * Rewrites a comma list of ports as '#'-separated alternatives, the form GeneralGet splits; empty
 * entries are skipped.
 */
#include "rules/general_rule_loader.h"

std::string GeneralRuleLoader::ConvertPort(std::string ports) {
  std::string singles;  // ",a,b" with the later ports in front
  std::string ranges;   // "#x:y#..." in input order
  size_t pos = 0;
  while (pos < ports.size()) {
    size_t start = ports.find_first_not_of(',', pos);
    if (start == std::string::npos) break;
    size_t end = ports.find(',', start);
    if (end == std::string::npos) end = ports.size();
    std::string token = ports.substr(start, end - start);
    size_t dash = token.find('-');
    if (dash != std::string::npos) {
      token[dash] = ':';
      ranges += '#';
      ranges += token;
    } else {
      singles.insert(0, "," + token);
    }
    pos = end;
  }
  std::string result = singles + ranges;
  // Pieces carry their separator in front, so one erase fits both cases: ",443,80#8080:8090" loses
  // its comma, "#8080:8090" its '#'.
  if (!result.empty()) result.erase(0, 1);
  return result;
}
