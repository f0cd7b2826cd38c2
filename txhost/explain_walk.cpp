/*
 * Follows one packet through the tables and records in a Walk what became of it. WalkPacket runs
 * the PREROUTING chains, asks the network for a route, then runs the hooks for local or forwarded
 * traffic. Each hook reads its rules with ReadRule against the packet in the Walk, so a mark or
 * destination changed by one rule is seen by those after it. The walk ends early when a rule or
 * policy drops the packet, or when something cannot be evaluated.
 */
#include "txhost/explain_walk.h"

#include <cstdlib>

#include "txhost/explain_rule.h"

namespace txexplain {

namespace {

// A chain's deepest nesting that netfilter allows is far below this; a
// deeper walk means a loop of jumps that the tables do not really hold.
constexpr size_t kMaxDepth = 64;

// Base 0 reads "0x1f" as hexadecimal and "80" as decimal. The whole text must be a number that
// fits 32 bits, so a "V/M" pair has to be split first.
std::optional<uint32_t> Hex(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || value > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// "V" or "V/M" of a mark target.
bool ValueMask(const std::string& text, uint32_t* value, uint32_t* mask) {
  size_t slash = text.find('/');
  std::optional<uint32_t> v = Hex(text.substr(0, slash));
  // Without a mask all 32 bits count, so "0x1" means 0x1/0xffffffff.
  std::optional<uint32_t> m = slash == std::string::npos
                                  ? std::optional<uint32_t>(0xffffffffu)
                                  : Hex(text.substr(slash + 1));
  if (!v || !m) return false;
  *value = *v;
  *mask = *m;
  return true;
}

// Digits only: "0x50" passes Hex but is refused here, and so is a range such as "80-90".
std::optional<int> Port(const std::string& text) {
  std::optional<uint32_t> n = Hex(text);
  if (!n || *n > 65535 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

// Targets that let the packet continue with the next rule and change nothing the walk keeps track
// of.
bool IsNote(const std::string& target) {
  return target == "LOG" || target == "NFLOG" || target == "ULOG" ||
         target == "TCPMSS";
}

// Holds references only, so the tables, clock, network and Walk must outlive it. The hooks share
// state through walk_, which makes the order of the calls matter.
class Walker {
 public:
  Walker(const Ruleset& tables, const Clock& clock, const Network& network,
         Walk* walk)
      : tables_(tables), clock_(clock), network_(network), walk_(*walk) {}

  enum class Result { kPassed, kEnded };

  // Runs the built-in chain `hook` of `table`. kPassed: the table lets the
  // packet go on; kEnded: it was dropped or the walk stopped (walk_ says).
  Result Hook(const std::string& table, const std::string& hook) {
    const SavedChain* base = tables_.Find(table, hook);
    if (base == nullptr) return Passed(table, hook, nullptr);
    // One chain in progress; `next` is the index of the rule to read when control comes back to
    // it.
    struct Frame {
      std::string name;
      const SavedChain* chain;
      size_t next;
    };
    std::vector<Frame> stack = {{hook, base, 0}};
    while (true) {
      // The built-in chain ran out or returned, so its policy decides. The verdict is now the
      // policy's, hence any earlier deciding rule is cleared.
      if (stack.empty()) {
        if (base->policy == "DROP") {
          walk_.verdict = "DROP";
          walk_.decided_by.reset();
          walk_.policy_table = table;
          walk_.policy_chain = hook;
          return Result::kEnded;
        }
        return Passed(table, hook, nullptr);
      }
      Frame& frame = stack.back();
      if (frame.next >= frame.chain->rules.size()) {
        stack.pop_back();
        continue;
      }
      // Copies the name and the rule, because `frame` dangles once the stack is pushed or popped.
      // Rule numbers count from 1.
      RuleRef ref{table, frame.name, static_cast<int>(frame.next) + 1,
                  frame.chain->rules[frame.next]};
      // Advancing before the jump makes a returning chain resume after the jumping rule, not on
      // it.
      ++frame.next;
      RuleReading r = ReadRule(ref.rule, walk_.packet, clock_);
      if (r.outcome == Outcome::kNoMatch) continue;
      // Whether this rule applies is unknown, so nothing after it can be relied on and the walk
      // stops.
      if (r.outcome == Outcome::kCannot) return Stop(ref, r.match, r.reason);
      // Recorded before the target is acted on, so a rule whose target stops the walk is still in
      // the path.
      walk_.path.push_back(ref);
      const std::string& target = r.target;
      if (target.empty() || IsNote(target)) continue;
      // Accepting ends this table's hook only; later hooks can still drop the packet.
      if (target == "ACCEPT") return Passed(table, hook, &ref);
      if (target == "DROP" || target == "REJECT") {
        walk_.verdict = target;
        walk_.decided_by = ref;
        walk_.policy_table.clear();
        walk_.policy_chain.clear();
        return Result::kEnded;
      }
      if (target == "RETURN") {
        stack.pop_back();
        continue;
      }
      if (target == "MARK" || target == "CLASSIFY") {
        std::string why = Change(target, r.target_options);
        if (!why.empty()) return Stop(ref, "-j " + target, why);
        continue;
      }
      if (table == "nat" && (target == "DNAT" || target == "REDIRECT")) {
        std::string why = Translate(target, r.target_options);
        if (!why.empty()) return Stop(ref, "-j " + target, why);
        // A translation ends the nat chain, as an accept would.
        return Passed(table, hook, nullptr);
      }
      const SavedChain* jump = tables_.Find(table, target);
      // Only user chains, whose policy is saved as "-", can be jumped to.
      if (jump == nullptr || jump->policy != "-") {
        return Stop(ref, "-j " + target,
                    "the target " + target + " is not one explain evaluates");
      }
      // A goto drops the current frame, so the end of the new chain returns to whoever called this
      // one, or to the built-in chain's policy if nobody did.
      if (r.goto_chain) stack.pop_back();
      if (stack.size() >= kMaxDepth) {
        return Stop(ref, "-j " + target, "jumps nested too deep (a loop?)");
      }
      stack.push_back({target, jump, 0});
    }
  }

  // Routing after nat PREROUTING; false when the lookup failed (walk_
  // says so).
  bool RoutePacket() {
    // Must follow nat PREROUTING, because a DNAT there changes the destination that is looked up.
    StatusOr<Route> route =
        network_.route(walk_.packet.src, walk_.packet.dst, walk_.packet.in);
    if (!route.ok()) {
      walk_.undecided = true;
      walk_.undecided_match = "routing";
      walk_.undecided_reason = route.reason();
      return false;
    }
    walk_.local = route->local;
    // A packet for the gateway itself leaves by no interface.
    walk_.packet.out = route->local ? "" : route->out;
    return true;
  }

 private:
  Result Passed(const std::string& table, const std::string& hook,
                const RuleRef* ref) {
    // Only the filter table's decision is credited with letting the packet through; the other
    // tables pass silently.
    if (table == "filter") {
      if (ref != nullptr) {
        walk_.decided_by = *ref;
      } else {
        walk_.policy_table = table;
        walk_.policy_chain = hook;
      }
    }
    return Result::kPassed;
  }

  // Leaves the verdict unset and keeps the rule, the match and the reason for the report.
  Result Stop(const RuleRef& ref, std::string match, std::string reason) {
    walk_.undecided = true;
    walk_.undecided_rule = ref;
    walk_.undecided_match = std::move(match);
    walk_.undecided_reason = std::move(reason);
    return Result::kEnded;
  }

  // MARK and CLASSIFY; "" when applied, else why not.
  std::string Change(const std::string& target,
                     const std::vector<std::string>& o) {
    if (o.size() != 2) return "options other than one value";
    if (target == "CLASSIFY") {
      if (o[0] != "--set-class") return "option " + o[0];
      walk_.packet.priority = o[1];
      return "";
    }
    uint32_t value, mask;
    if (!ValueMask(o[1], &value, &mask)) return "unreadable mark " + o[1];
    uint32_t& mark = walk_.packet.mark;
    if (o[0] == "--set-xmark") {
      // Clears the masked bits, then flips the bits of the value. Mark 0x1 with 0x10/0xf0 becomes
      // 0x11. With 0x1/0xf0 this gives 0x0, where --set-mark would give 0x1, because the value has
      // a bit outside the mask.
      mark = (mark & ~mask) ^ value;
    } else if (o[0] == "--set-mark") {
      mark = (mark & ~mask) | value;
    } else if (o[0] == "--and-mark") {
      mark &= value;
    } else if (o[0] == "--or-mark") {
      mark |= value;
    } else if (o[0] == "--xor-mark") {
      mark ^= value;
    } else {
      return "option " + o[0];
    }
    return "";
  }

  // DNAT to one address (and port), REDIRECT to one port; "" when applied.
  std::string Translate(const std::string& target,
                        const std::vector<std::string>& o) {
    Packet& p = walk_.packet;
    // ICMP has no ports, so a port in the target is checked but not applied.
    bool ports = p.protocol != Protocol::kIcmp;
    std::optional<uint32_t> address;
    std::optional<int> port;
    for (size_t i = 0; i < o.size(); ++i) {
      if (o[i] == "--random" || o[i] == "--persistent") continue;
      bool to =
          target == "DNAT" ? o[i] == "--to-destination" : o[i] == "--to-ports";
      if (!to || i + 1 >= o.size()) return "option " + o[i];
      std::string value = o[++i];
      if (target == "DNAT") {
        size_t colon = value.find(':');
        address = ParseAddress(value.substr(0, colon));
        if (!address) return "a destination other than one address: " + value;
        if (colon != std::string::npos) {
          port = Port(value.substr(colon + 1));
          if (!port) return "a port other than one port: " + value;
        }
      } else {
        port = Port(value);
        if (!port) return "ports other than one port: " + value;
      }
    }
    // REDIRECT sends the packet to the address of the interface it came in on, so that address has
    // to be looked up.
    if (target == "REDIRECT") {
      StatusOr<uint32_t> local = network_.interface_address(p.in);
      if (!local.ok()) return local.reason();
      address = *local;
    }
    if (!address) return "no --to-destination";
    // The packet is changed only after all options were read, so a refused target leaves it as it
    // was.
    p.dst = *address;
    if (port && ports) p.dport = *port;
    p.dnat = true;
    return "";
  }

  const Ruleset& tables_;
  const Clock& clock_;
  const Network& network_;
  Walk& walk_;
};

}  // namespace

Walk WalkPacket(const Ruleset& tables, Packet packet, const Clock& clock,
                const Network& network) {
  Walk walk;
  walk.packet = std::move(packet);
  Walker walker(tables, clock, network, &walk);
  using Result = Walker::Result;
  for (const char* table : {"raw", "mangle", "nat"}) {
    if (walker.Hook(table, "PREROUTING") == Result::kEnded) return walk;
  }
  if (!walker.RoutePacket()) return walk;
  std::vector<std::pair<const char*, const char*>> hooks;
  // The route decides between the gateway's own INPUT chains and the forwarding path.
  if (walk.local) {
    hooks = {{"mangle", "INPUT"}, {"filter", "INPUT"}};
  } else {
    hooks = {{"mangle", "FORWARD"},
             {"filter", "FORWARD"},
             {"mangle", "POSTROUTING"}};
  }
  for (const auto& [table, hook] : hooks) {
    if (walker.Hook(table, hook) == Result::kEnded) return walk;
  }
  // Reached only when no hook dropped the packet or stopped the walk.
  walk.verdict = "ACCEPT";
  return walk;
}

}  // namespace txexplain
