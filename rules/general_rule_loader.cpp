#include "rules/general_rule_loader.h"

#include <utility>

#include "plugin/batch.h"
#include "plugin/exception.h"

// Fourteen strings in a row: swapped arguments still compile, so check calls against the parameter
// order. The initializers follow the member order instead, where l7Protocol precedes l7Dir.
GeneralRuleLoader::Item::Item(std::string table, std::string chain,
                              std::string sourceIP, std::string sourcePort,
                              std::string destinationIP,
                              std::string destinationPort, std::string protocol,
                              std::string l7Dir, std::string l7Protocol,
                              std::string target, std::string time,
                              std::string other, std::string inInterface,
                              std::string outInterface)
    : table(std::move(table)),
      chain(std::move(chain)),
      sourceIP(std::move(sourceIP)),
      sourcePort(std::move(sourcePort)),
      destinationIP(std::move(destinationIP)),
      destinationPort(std::move(destinationPort)),
      protocol(std::move(protocol)),
      l7Protocol(std::move(l7Protocol)),
      l7Dir(std::move(l7Dir)),
      target(std::move(target)),
      time(std::move(time)),
      other(std::move(other)),
      inInterface(std::move(inInterface)),
      outInterface(std::move(outInterface)) {}

GeneralRuleLoader::ItemPort::ItemPort(std::string protocol, std::string port,
                                      std::string spare)
    : protocol(std::move(protocol)),
      port(std::move(port)),
      spare(std::move(spare)) {}

GeneralRuleLoader::ItemL7::ItemL7(std::string name, std::string spare)
    : name(std::move(name)), spare(std::move(spare)) {}

// session_ is declared first, so it is already set up when SessionConnection() runs.
GeneralRuleLoader::GeneralRuleLoader() : connection(SessionConnection()) {}

GeneralRuleLoader::~GeneralRuleLoader() = default;

bool GeneralRuleLoader::Unloading() {
  const CommandBatch* batch = CommandBatch::Current();
  return batch != nullptr && batch->kind() == BatchKind::kUnload;
}

bool GeneralRuleLoader::GoFirst() {
  if (items.empty()) {
    // With -1 no item is current, and the getters must not be called.
    current = -1;
    return false;
  }
  current = 0;
  return true;
}

bool GeneralRuleLoader::GoNext() {
  ++current;
  if (static_cast<unsigned>(current) < items.size()) return true;
  // Steps back to the last item, so the getters still work after a finished walk and another
  // GoNext returns false again. On an empty list this gives -1.
  current = static_cast<int>(items.size()) - 1;
  return false;
}

namespace {

// table and chain are never split: the whole field is the one value.
std::vector<std::string> Whole(const std::string& field) {
  // An empty field must give no value at all: a list holding one empty string would make
  // ComposeRules write a bare " -t ".
  if (field.empty()) return {};
  return {field};
}

}  // namespace

std::vector<std::string> GeneralRuleLoader::GetTable() {
  return Whole(CurrentItem().table);
}
std::vector<std::string> GeneralRuleLoader::GetChain() {
  return Whole(CurrentItem().chain);
}
std::vector<std::string> GeneralRuleLoader::GetSourceIP() {
  return GeneralGet(items[current].sourceIP);
}
std::vector<std::string> GeneralRuleLoader::GetSourcePort() {
  return GeneralGet(items[current].sourcePort);
}
std::vector<std::string> GeneralRuleLoader::GetDestinationIP() {
  return GeneralGet(items[current].destinationIP);
}
std::vector<std::string> GeneralRuleLoader::GetDestinationPort() {
  return GeneralGet(items[current].destinationPort);
}
std::vector<std::string> GeneralRuleLoader::GetProtocol() {
  return GeneralGet(items[current].protocol);
}
std::vector<std::string> GeneralRuleLoader::GetL7Dir() {
  return GeneralGet(items[current].l7Dir);
}
std::vector<std::string> GeneralRuleLoader::GetL7Protocol() {
  return GeneralGet(items[current].l7Protocol);
}
std::vector<std::string> GeneralRuleLoader::GetTime() {
  return GeneralGet(items[current].time);
}
std::vector<std::string> GeneralRuleLoader::GetTarget() {
  return GeneralGet(items[current].target);
}
std::vector<std::string> GeneralRuleLoader::GetInInterface() {
  return GeneralGet(items[current].inInterface);
}
std::vector<std::string> GeneralRuleLoader::GetOutInterface() {
  return GeneralGet(items[current].outInterface);
}
std::vector<std::string> GeneralRuleLoader::GetOther() {
  return GeneralGet(items[current].other);
}
std::string GeneralRuleLoader::GetOrigin() { return items[current].origin; }

bool GeneralRuleLoader::IsDestinationNegated() {
  return CurrentItem().destinationNegated;
}

// Leading, trailing and doubled '#' add no element: "#a##b#" gives "a" and "b".
std::vector<std::string> GeneralRuleLoader::GeneralGet(std::string& text) {
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of('#', pos);
    // Nothing but '#' is left, as at the end of "a##".
    if (start == std::string::npos) break;
    size_t end = text.find('#', start);
    if (end == std::string::npos) end = text.size();
    values.emplace_back(text, start, end - start);
    // Stops on the separator itself; the next search skips it.
    pos = end;
  }
  return values;
}
