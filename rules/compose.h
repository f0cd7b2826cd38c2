// Composition of iptables rule text from the value lists of one rule item.
// Pure: no I/O, no state.
#ifndef TARVEX_RULES_COMPOSE_H_
#define TARVEX_RULES_COMPOSE_H_

#include <string>
#include <vector>

// The fourteen value lists of one item, as its getters return them. An
// empty list means the option is absent from every text.
struct RuleValues {
  std::vector<std::string> table;
  std::vector<std::string> chain;
  std::vector<std::string> protocol;
  std::vector<std::string> sourceIP;
  std::vector<std::string> destinationIP;
  std::vector<std::string> inInterface;
  std::vector<std::string> outInterface;
  std::vector<std::string> sourcePort;
  std::vector<std::string> destinationPort;
  std::vector<std::string> other;
  std::vector<std::string> l7Dir;
  std::vector<std::string> l7Protocol;
  std::vector<std::string> target;
  std::vector<std::string> time;
  // Every destination value is negated: " -d ! A", " -m iprange !
  // --dst-range  A-B". A blank in a value never negates it.
  bool destinationNegated = false;
};

// One rule text (what follows "iptables -A ") per combination of the values,
// the chain varying slowest and then table, protocol, source address,
// destination address, input and output interface, source and destination
// port, other, layer-7 direction, layer-7 protocol, time, and the target
// fastest. Each text has the pieces in the order chain, table, protocol,
// source address, destination address, input interface, output interface,
// source port, destination port, layer-7 direction, layer-7 protocol, time,
// other, target. The number of texts is the product of the list sizes, an
// empty list counting 1; all lists empty give one empty text.
std::vector<std::string> ComposeRules(const RuleValues& values);

#endif  // TARVEX_RULES_COMPOSE_H_
