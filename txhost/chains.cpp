// txhost setup-chains: creates the gateway's six chains where they are
// missing and leaves exactly one jump to each in its built-in chain. A chain
// that exists is never flushed (no ":chain" line is ever written for it),
// so the command is safe at every boot and on a live gateway.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/dry_run.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/own_state.h"

namespace txops {

namespace {

// The restore input that mends one table, and what it does, as report
// lines. `saved` is the table as it stands.
struct TablePlan {
  std::string input;                 // "" when nothing is to change
  std::vector<std::string> reports;  // one per chain and per hook
};

TablePlan PlanTable(const std::string& table, const SavedTable& saved) {
  TablePlan plan;
  std::string body;
  std::vector<std::string> rules = saved.rules;  // as they will stand
  for (const GatewayChain& c : GatewayChains()) {
    if (table != c.table) continue;
    bool exists = std::find(saved.chains.begin(), saved.chains.end(),
                            std::string(c.chain)) != saved.chains.end();
    if (!exists)
      body.insert(0, std::string(":").append(c.chain) + " - [0:0]\n");
    plan.reports.push_back(
        table + " " + c.chain +
        (exists ? ": chain exists, kept as it is" : ": chain created"));
  }
  for (const GatewayChain& c : GatewayChains()) {
    if (table != c.table) continue;
    const std::string jump = std::string("-A ") + c.hook + " -j " + c.chain;
    const std::string hook = std::string(c.hook) + " -j " + c.chain;
    int count = static_cast<int>(std::count(rules.begin(), rules.end(), jump));
    if (count == 1) {
      plan.reports.push_back(table + " " + hook + ": hooked once already");
      continue;
    }
    if (count > 1) {
      for (int i = 1; i < count; ++i) {
        body += "-D " + hook + "\n";
        rules.erase(std::find(rules.begin(), rules.end(), jump));
      }
      plan.reports.push_back(table + " " + hook + ": " +
                             std::to_string(count - 1) +
                             " extra jump(s) removed, one kept");
      continue;
    }
    // A missing jump goes before the jump of the chain that follows it in
    // the same hook, when that one is there, so that the order of
    // gateway/chains.rules holds; otherwise at the end of the hook.
    int position = 0;  // 1-based among the hook's rules; 0: append
    bool later = false;
    for (const GatewayChain& next : GatewayChains()) {
      if (&next == &c) {
        later = true;
        continue;
      }
      if (!later || std::string(next.hook) != c.hook ||
          std::string(next.table) != table) {
        continue;
      }
      const std::string next_jump =
          std::string("-A ") + next.hook + " -j " + next.chain;
      int index = 0;
      for (const std::string& rule : rules) {
        if (RuleChain(rule) != c.hook) continue;
        ++index;
        if (rule == next_jump) {
          position = index;
          break;
        }
      }
      if (position != 0) break;
    }
    if (position == 0) {
      body += jump + "\n";
      rules.push_back(jump);
    } else {
      body += std::string("-I ").append(c.hook) + " " +
              std::to_string(position) + " -j " + c.chain + "\n";
      // Where it now stands among all rules: before the next jump.
      int index = 0;
      for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (RuleChain(*it) == c.hook && ++index == position) {
          rules.insert(it, jump);
          break;
        }
      }
    }
    plan.reports.push_back(table + " " + hook + ": hooked");
  }
  if (!body.empty()) plan.input = "*" + table + "\n" + body + "COMMIT\n";
  return plan;
}

}  // namespace

int RunSetupChains(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: txhost setup-chains (takes no arguments)\n");
    return 2;
  }
  int changed_tables = 0;
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error);
    if (!saved) {
      std::fprintf(stderr, "txhost setup-chains: %s\n", error.c_str());
      return 1;
    }
    TablePlan plan = PlanTable(table, *saved);
    if (!plan.input.empty()) {
      if (!RestoreNoflush(plan.input, &error)) {
        std::fprintf(stderr,
                     "txhost setup-chains: the %s table was left as it "
                     "was: %s\n",
                     table, error.c_str());
        return 1;
      }
      ++changed_tables;
    }
    for (const std::string& report : plan.reports) {
      std::printf("setup-chains: %s\n", report.c_str());
    }
  }
  std::printf("setup-chains: %s\n", changed_tables == 0 ? "nothing to change"
                                    : TarvexDryRun()
                                        ? "dry run: nothing changed"
                                        : "the gateway's chains are in place");
  // Run at boot, after any service that restores saved rules: what the
  // journals of the earlier boot list is taken back where it is present.
  return TakeBackEarlierBootJournals();
}

}  // namespace txops
