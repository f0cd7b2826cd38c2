// The canonical form of a rule: the line iptables-save prints for it, so
// that a rule as this system writes it ("iptables -A  useraccess -s X ...")
// and a rule as the kernel's table lists it can be compared as text.
#ifndef TARVEX_LINES_CANONICAL_H_
#define TARVEX_LINES_CANONICAL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace txlines {

// A rule in canonical form.
struct CanonicalRule {
  std::string table;  // the table the line names; "filter" when it names none
  std::string chain;
  std::string text;  // "-A CHAIN SPEC", byte for byte as iptables-save prints
};

// The port number of a service name for a protocol ("tcp", "udp"; "" for
// any protocol), or std::nullopt when there is no such service.
using PortLookup = std::function<std::optional<int>(
    const std::string& name, const std::string& protocol)>;

// PortLookup over the system's services database (/etc/services), as
// iptables resolves port names.
std::optional<int> ServicesPortLookup(const std::string& name,
                                      const std::string& protocol);

// The canonical form of `line`, which is either
//  - a command line as this system queues it, "iptables [-t T] -A|-D|-I
//    CHAIN [N] SPEC" (the table option may stand anywhere, as iptables
//    takes it): its form once the host's executor has applied it, with the
//    executor's rewrites (a time match without a time zone option follows
//    the kernel's clock, --days is --weekdays, "-d ! X" is "! -d X"); or
//  - a line as iptables-save prints it, "-A CHAIN SPEC" (table "filter").
// Computed from the words alone; nothing is run. The forms it knows: -s/-d
// (IPv4 address or network), -i/-o, -p tcp|udp|icmp (each maybe negated),
// the tcp and udp port options, the matches multiport, iprange, time, mac
// and mark, and the targets ACCEPT, DROP, RETURN, REJECT, LOG, MARK,
// CLASSIFY and user chains. std::nullopt for any line with a word, option or
// value outside them: the form is then not known, never guessed.
[[nodiscard]] std::optional<CanonicalRule> Canonical(
    std::string_view line, const PortLookup& ports = ServicesPortLookup);

// Rule texts counted: the rules of a table as a multiset, for asking
// whether a rule is there however often it stands and in whatever order.
class RuleMultiset {
 public:
  // Counts one more instance of `text`.
  void Add(const std::string& text);
  // Takes one instance of `text` out; false (and nothing changes) when none
  // is left.
  [[nodiscard]] bool Take(const std::string& text);
  // How many instances of `text` are counted.
  size_t Count(const std::string& text) const;

 private:
  std::unordered_map<std::string, size_t> counts_;
};

}  // namespace txlines

#endif  // TARVEX_LINES_CANONICAL_H_
