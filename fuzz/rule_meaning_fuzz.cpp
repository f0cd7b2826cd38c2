// Stored values keep their meaning: random policy rows (address segments
// and port entries of a user's service, static filter rows, user policy
// rows) through the loaders' value handling and the rule composition.
// Properties: a row either fails the load (the command's Exception) or
// gives rules that name only addresses and ports that stand as whole
// elements in the row; a negation appears exactly for a segment stored as
// negated; no option is given twice (a value never brings options of its
// own); a policy line reads back as the four fields written.
//
// Input: a first byte choosing the kind of row (its value modulo 3), then
// the row's columns, one per line:
//   0: type, ipsegment, protocol, port, time window, weekday
//   1: protocol, sip, sport, dip, dport, action, ifLog
//   2: service, time, action, level
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/user_lookups.h"
#include "fuzz/fuzz_check.h"
#include "loaders/service_step.h"
#include "loaders/static_rule_loader.h"
#include "loaders/user_rule_loader.h"
#include "plugin/exception.h"
#include "rules/general_rule_loader.h"
#include "rules/rule_loader.h"
#include "rules/stored_value.h"
#include "values/value_checks.h"

namespace {

using Texts = std::vector<std::string>;
using Item = GeneralRuleLoader::Item;

// A loader over one item, for the real BuildRule without a database.
class OneItem : public RuleLoader {
 public:
  explicit OneItem(Item item) : item_(std::move(item)) {}
  bool GoFirst() override { return true; }
  Texts GetTable() override { return Whole(item_.table); }
  Texts GetChain() override { return Whole(item_.chain); }
  Texts GetSourceIP() override { return Split(item_.sourceIP); }
  Texts GetSourcePort() override { return Split(item_.sourcePort); }
  Texts GetDestinationIP() override { return Split(item_.destinationIP); }
  Texts GetDestinationPort() override { return Split(item_.destinationPort); }
  Texts GetProtocol() override { return Split(item_.protocol); }
  Texts GetL7Dir() override { return Split(item_.l7Dir); }
  Texts GetL7Protocol() override { return Split(item_.l7Protocol); }
  Texts GetTime() override { return Split(item_.time); }
  Texts GetTarget() override { return Split(item_.target); }
  Texts GetInInterface() override { return Split(item_.inInterface); }
  Texts GetOutInterface() override { return Split(item_.outInterface); }
  Texts GetOther() override { return Split(item_.other); }
  bool IsDestinationNegated() override { return item_.destinationNegated; }

 private:
  static Texts Whole(const std::string& v) {
    return v.empty() ? Texts{} : Texts{v};
  }
  static Texts Split(std::string v) { return GeneralRuleLoader::GeneralGet(v); }
  Item item_;
};

// What a row allows its rules to name.
struct Allowed {
  std::set<std::string> sources;
  std::set<std::string> destinations;
  std::set<std::string> ports;  // single ports, and ranges as "A:B"
  bool negated = false;         // the destination is stored as negated
};

// The non-empty elements of a ','-separated list, blanks around dropped.
std::set<std::string> Elements(const std::string& list) {
  std::set<std::string> out;
  for (const std::string& e : fuzz::SplitAll(TrimListBlanks(list, ','), ',')) {
    if (!e.empty()) out.insert(e);
  }
  return out;
}

// Port elements as stored, a range "A-B" also as the "A:B" that the static
// filter writes for it.
std::set<std::string> PortElements(const std::string& list) {
  std::set<std::string> out;
  for (std::string e : Elements(list)) {
    out.insert(e);
    size_t dash = e.find('-');
    if (dash != std::string::npos) e[dash] = ':';
    out.insert(e);
  }
  return out;
}

// The words of a command line split at blanks, tabs and line feeds, as the
// executor splits a line of these (no quotes around any checked value):
// blanks that a stored value keeps only separate words.
Texts Words(const std::string& line) {
  Texts words;
  std::string word;
  for (char ch : line + " ") {
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  return words;
}

void CheckRule(const std::string& text, const Allowed& allowed) {
  const Texts words = Words("iptables -A " + text);
  std::map<std::string, int> seen;
  bool negation = false;
  bool destination = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') ++seen[w];
    if (w == "!") {
      negation = true;
      continue;
    }
    const bool last = i + 1 == words.size();
    if (w == "-s" || w == "--src-range") {
      FUZZ_CHECK(!last && allowed.sources.count(words[i + 1]) == 1);
    } else if (w == "-d" || w == "--dst-range") {
      destination = true;
      size_t at = i + 1;
      if (at < words.size() && words[at] == "!") {
        negation = true;
        ++at;
      }
      FUZZ_CHECK(at < words.size() && allowed.destinations.count(words[at]));
    } else if (w == "--dport" || w == "--sport" || w == "--dports" ||
               w == "--sports") {
      FUZZ_CHECK(!last);
      for (const std::string& p : fuzz::SplitAll(words[i + 1], ',')) {
        FUZZ_CHECK(allowed.ports.count(p) == 1);
      }
    }
  }
  // Negation exactly for a negated segment, and only of a destination.
  FUZZ_CHECK(negation == (allowed.negated && destination));
  for (const auto& [option, count] : seen) {
    if (option == "-m") continue;  // one per match
    FUZZ_CHECK(count == 1);
  }
}

void CheckItem(const Item& item, const Allowed& allowed) {
  OneItem loader(item);
  for (const std::string& text : loader.BuildRule()) CheckRule(text, allowed);
}

Texts Columns(const std::string& input, size_t count) {
  Texts columns = fuzz::SplitAll(input, '\n');
  columns.resize(count);
  return columns;
}

void UserService(const std::string& input) {
  const Texts c = Columns(input, 6);
  Destination destination;
  std::vector<GeneralRuleLoader::ItemPort> ports;
  ItemShape shape{0, "192.168.1.10", "DROP", "", ""};
  try {
    destination = DestinationEntry("seg", c[0], c[1]);
    ports = CheckedPortRecords("pt", c[2], c[3]);
    shape.time = CheckedTimeOptions("1", c[4], c[5]);
  } catch (const Exception&) {
    return;  // the load fails, naming the row: no rule at all
  }
  // Accepted: the address is the stored one, blanks included (they only
  // separate words), the negation its type's.
  FUZZ_CHECK(destination.address == c[1]);
  FUZZ_CHECK(destination.negated == (c[0] == "1"));
  FUZZ_CHECK(AddressProblem(TrimBlanks(destination.address)).empty());

  Allowed allowed;
  allowed.sources = {"192.168.1.10"};
  allowed.destinations = {TrimBlanks(destination.address)};
  allowed.ports = PortElements(c[3]);
  allowed.negated = destination.negated;
  for (int auth : {0, 1}) {
    shape.auth = auth;
    CheckItem(UserItem(shape, destination, "", ""), allowed);
    for (const auto& port : ports) {
      CheckItem(UserItem(shape, destination, port.port, port.protocol),
                allowed);
      Allowed no_destination = allowed;
      no_destination.negated = false;
      CheckItem(UserItem(shape, Destination{}, port.port, port.protocol),
                no_destination);
    }
  }
}

void StaticRow(const std::string& input) {
  const Texts c = Columns(input, 7);
  FilterRow checked;
  try {
    checked =
        CheckedFilterRow(FilterRow{"1", c[0], c[1], c[2], c[3], c[4], c[5]});
  } catch (const Exception&) {
    return;
  }
  Allowed allowed;
  allowed.sources = Elements(c[1]);
  allowed.destinations = Elements(c[3]);
  // Negated exactly when stored as one blank and one address.
  allowed.negated = checked.dipNegated;
  FUZZ_CHECK(!checked.dipNegated ||
             (c[3].size() > 1 && c[3][0] == ' ' &&
              c[3].find_first_of(" \t,", 1) == std::string::npos));
  allowed.ports = PortElements(c[2]);
  for (const std::string& p : PortElements(c[4])) allowed.ports.insert(p);
  for (const Item& item : FilterRowItems(checked, c[6] == "on", "")) {
    CheckItem(item, allowed);
  }
}

void PolicyRow(const std::string& input) {
  const Texts c = Columns(input, 4);
  PolicyFields fields;
  try {
    fields =
        CheckedPolicyFields("1", "u", PolicyFields{c[0], c[1], c[2], c[3]});
  } catch (const Exception&) {
    return;
  }
  // The line reads back as its four fields (no field is empty in a line
  // that the loader uses; an empty one shifts, as it always did).
  const std::string line = fields.service + " " + fields.time + " " +
                           fields.action + " " + fields.level + "\r\n";
  const Texts read = SplitPolicyRecord(line);
  if (!fields.service.empty() && !fields.time.empty() &&
      !fields.action.empty() && !fields.level.empty()) {
    FUZZ_CHECK(read == (Texts{fields.service, fields.time, fields.action,
                              fields.level}));
  }
  // Each name of a list is a whole, trimmed element of the stored list.
  for (const auto& [list, stored] :
       {std::pair{fields.service, c[0]}, std::pair{fields.time, c[1]}}) {
    const std::set<std::string> elements = Elements(stored);
    for (const std::string& name : split_time_service(list)) {
      FUZZ_CHECK(elements.count(name) == 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loaders log every refused value; the fuzzer reports on stderr.
  FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      UserService(input);
      break;
    case 1:
      StaticRow(input);
      break;
    default:
      PolicyRow(input);
      break;
  }
  return 0;
}
