// Network namespaces of the tests: the only place where they apply rules.
#include <unistd.h>

#include <atomic>

#include "tests/support/harness.h"

namespace txtest {
namespace {

// Makes a network namespace for a test, loads the gateway's chains into it, runs commands inside
// it and reads its rules back. The work is done by child processes (ip netns, iptables-restore,
// iptables-save), and name_ is the one piece of state they share. Create reports a failure through
// its text argument and a null pointer, while a failing Save or delete is added to the running
// test as a failure.
std::string Output(const ProcessResult& r) {
  std::string text = r.err.empty() ? r.out : r.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + " (exit " + std::to_string(r.exit_code) + ")";
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string* why) {
  std::string ignored;
  // Points a null why at a local string, so the failure paths below can assign the reason without
  // a check.
  if (why == nullptr) why = &ignored;
  if (::geteuid() != 0) {
    *why = "making a network namespace needs root; run the tests as root";
    return nullptr;
  }
  std::string rules_path = SourcePath("gateway/chains.rules");
  std::string rules = ReadFile(rules_path);
  if (rules.empty()) {
    *why = "cannot read the gateway's chains " + rules_path;
    return nullptr;
  }

  static std::atomic<int> counter{0};
  // The pid keeps test processes apart and the counter keeps calls within one process apart:
  // process 412 makes tx_412_0, then tx_412_1.
  std::string name =
      "tx_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  ProcessResult added = RunProcess({"ip", "netns", "add", name});
  if (added.exit_code != 0) {
    *why = "cannot make network namespace " + name +
           " with ip netns add: " + Output(added) +
           " (needs iproute2 and root)";
    return nullptr;
  }
  std::unique_ptr<NetNamespace> ns(new NetNamespace);
  ns->name_ = name;  // from here on the destructor deletes it

  // A new namespace starts with its loopback interface down.
  ProcessResult lo = ns->Exec({"ip", "link", "set", "lo", "up"});
  if (lo.exit_code != 0) {
    *why = "cannot bring up lo in " + name + ": " + Output(lo);
    return nullptr;
  }
  ProcessResult loaded = ns->Exec({"iptables-restore"}, {}, rules);
  if (loaded.exit_code != 0) {
    *why = "cannot load " + rules_path + " with iptables-restore in " + name +
           ": " + Output(loaded) + " (needs iptables)";
    return nullptr;
  }
  return ns;
}

NetNamespace::~NetNamespace() {
  if (name_.empty()) return;
  ProcessResult deleted = RunProcess({"ip", "netns", "delete", name_});
  if (deleted.exit_code != 0) {
    ADD_FAILURE() << "cannot delete network namespace " << name_ << ": "
                  << Output(deleted);
  }
}

ProcessResult NetNamespace::Exec(const std::vector<std::string>& argv,
                                 const Env& env,
                                 const std::string& input) const {
  // With name_ tx_412_0, {"iptables-save", "-t", "filter"} runs as ip netns exec tx_412_0
  // iptables-save -t filter.
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProcess(full, env, input);
}

std::string NetNamespace::Save(const std::string& table) const {
  ProcessResult saved = Exec({"iptables-save", "-t", table});
  if (saved.exit_code != 0) {
    ADD_FAILURE() << "iptables-save -t " << table << " in " << name_ << ": "
                  << Output(saved);
  }
  return saved.out;
}

std::vector<std::string> NetNamespace::AllRules() const {
  std::vector<std::string> rules;
  for (const char* table : {"filter", "mangle"}) {
    for (const std::string& line : Lines(Save(table))) {
      // Comment lines of iptables-save carry the time of the run, so two equal rule sets would
      // differ by them.
      if (line.rfind("#", 0) != 0) rules.push_back(line);
    }
  }
  return rules;
}

std::vector<std::string> NetNamespace::ChainRules(
    const std::string& table, const std::string& chain) const {
  std::vector<std::string> rules;
  // The blank at the end keeps out chains whose names merely begin with this one.
  std::string prefix = "-A " + chain + " ";
  for (const std::string& line : Lines(Save(table))) {
    if (line.rfind(prefix, 0) == 0) rules.push_back(line);
  }
  return rules;
}

}  // namespace txtest
