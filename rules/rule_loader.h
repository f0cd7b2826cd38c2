// The loader interface: a walkable list of rule items that answers, for the
// current item, the values of each iptables option.
#ifndef TARVEX_RULES_RULE_LOADER_H_
#define TARVEX_RULES_RULE_LOADER_H_

#include <string>
#include <vector>

class RuleLoader {
 public:
  virtual ~RuleLoader() = default;

  // Walk the items. Both return false when there is no (further) item.
  virtual bool GoFirst() { return false; }
  virtual bool GoNext() { return false; }

  // Value lists of the current item. REQUIRES: GoFirst() or GoNext() last
  // returned true. An empty list means the option is absent.
  virtual std::vector<std::string> GetTable() = 0;
  virtual std::vector<std::string> GetChain() = 0;
  virtual std::vector<std::string> GetSourceIP() = 0;
  virtual std::vector<std::string> GetSourcePort() = 0;
  virtual std::vector<std::string> GetDestinationIP() = 0;
  virtual std::vector<std::string> GetDestinationPort() = 0;
  virtual std::vector<std::string> GetProtocol() = 0;
  virtual std::vector<std::string> GetL7Dir() = 0;
  virtual std::vector<std::string> GetL7Protocol() = 0;
  virtual std::vector<std::string> GetTime() = 0;
  virtual std::vector<std::string> GetTarget() = 0;
  virtual std::vector<std::string> GetInInterface() = 0;
  virtual std::vector<std::string> GetOutInterface() = 0;
  virtual std::vector<std::string> GetOther() = 0;
  // Whether the current item's destination match is negated (it matches
  // every destination but its values). The values themselves never carry
  // the negation. REQUIRES: a current item.
  virtual bool IsDestinationNegated() { return false; }
  // The policy rows the current rule is built from (state/origin.h's
  // text), or "" when not known.
  virtual std::string GetOrigin() { return ""; }

  // Rule texts (what follows "iptables -A ") of the current item, one per
  // combination of its alternatives. REQUIRES: a current item.
  std::vector<std::string> BuildRule();

  // Queues "iptables -A " + text for every text of every item, logging each,
  // then commits once (also with no items), through the running command's
  // batch (plugin/batch.h) when there is one: a refused line then throws
  // Exception with nothing of this commit applied. Returns the commit's
  // result (0 through a command's batch).
  int Load();

  // As Load() without its commit: the lines wait in the running command's
  // batch for a later commit (one netfilter transaction with the lines
  // queued after them). REQUIRES: a command's batch is running.
  void QueueLoad();

  // As Load() with "iptables -D ", the logged lines without line ends.
  int Unload();

 private:
  void QueueLines(const char* prefix, bool line_end);
};

#endif  // TARVEX_RULES_RULE_LOADER_H_
