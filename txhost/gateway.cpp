/*
 * Reads the gateway's netfilter tables through iptables-save, answers questions about the rule
 * lines it finds there, and applies changes through iptables-restore. SaveTable runs the program
 * and hands its output to ParseSave; HookCount works on the resulting SavedTable, while RuleChain,
 * SourceIs and Mentions each take a single rule line. These helpers compare text alone, so a rule
 * must be spelled the way iptables-save prints it. The functions that run a program explain a
 * failure through *error and leave it untouched on success.
 */
#include "txhost/gateway.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/dry_run.h"
#include "lines/line_split.h"
#include "tarvexd/process.h"

namespace txops {

const std::vector<GatewayChain>& GatewayChains() {
  static const std::vector<GatewayChain> kChains = {
      {"filter", "fwdpolicy", "FORWARD"},
      {"filter", "useraccess", "FORWARD"},
      {"filter", "proxyinput", "INPUT"},
      {"mangle", "authmangle", "PREROUTING"},
      {"mangle", "qosup", "POSTROUTING"},
      {"mangle", "qosdn", "POSTROUTING"},
  };
  return kChains;
}

// The names are repeated by hand from GatewayChains, so a chain renamed there must be renamed here
// too.
bool IsUserChain(const std::string& chain) {
  return chain == "useraccess" || chain == "proxyinput" ||
         chain == "authmangle";
}

SavedTable ParseSave(const std::string& text) {
  SavedTable saved;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(':', 0) == 0) {
      size_t blank = line.find(' ');
      // For ":INPUT ACCEPT [0:0]" the blank is at index 6, so five characters from index 1 are
      // kept: "INPUT".
      saved.chains.push_back(line.substr(
          1, blank == std::string::npos ? std::string::npos : blank - 1));
    } else if (line.rfind("-A ", 0) == 0) {
      // A plain rule adds no entry to counters, so the two vectors match index for index only when
      // every rule line in the text carries counters.
      saved.rules.push_back(line);
    } else if (line.rfind('[', 0) == 0) {
      RuleCounters counters;
      int used = 0;
      // %n is not counted in sscanf's result, hence 2 for two numbers. For "[12:3400] -A FORWARD"
      // it sets used to 10, where "-A " must begin; used stays 0 when the closing bracket is
      // missing.
      if (std::sscanf(line.c_str(), "[%llu:%llu] %n", &counters.packets,
                      &counters.bytes, &used) == 2 &&
          used > 0 && line.compare(size_t(used), 3, "-A ") == 0) {
        saved.rules.push_back(line.substr(size_t(used)));
        saved.counters.push_back(counters);
      }
    }
  }
  return saved;
}

std::optional<SavedTable> SaveTable(const std::string& table,
                                    std::string* error, bool with_counters) {
  std::vector<std::string> argv = {"iptables-save", "-t", table};
  if (with_counters) argv.insert(argv.begin() + 1, "-c");
  tarvexd::ProgramResult r = tarvexd::RunProgram(argv, {});
  if (!r.started) {
    *error = std::string("cannot run iptables-save: ") +
             std::strerror(r.start_error) +
             " (install iptables, or put it on PATH)";
    return std::nullopt;
  }
  if (r.status != 0) {
    while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
    *error = "iptables-save -t " + table + " failed (exit " +
             std::to_string(r.status) + "): " + r.err +
             " (run as root, with the iptables modules available)";
    return std::nullopt;
  }
  return ParseSave(r.out);
}

std::string RuleChain(const std::string& rule) {
  if (rule.rfind("-A ", 0) != 0) return "";
  size_t end = rule.find(' ', 3);
  // In "-A useraccess -s ..." the next blank is at index 13, so 13 - 3 = 10 characters are taken:
  // "useraccess".
  return rule.substr(3, end == std::string::npos ? std::string::npos : end - 3);
}

int HookCount(const SavedTable& saved, const GatewayChain& chain) {
  const std::string jump =
      std::string("-A ") + chain.hook + " -j " + chain.chain;
  int count = 0;
  // Only the bare jump counts: one with a further match or option is a different string. A result
  // of 2 means that packets can pass through the chain twice.
  for (const std::string& rule : saved.rules) count += rule == jump;
  return count;
}

bool LooksLikeAddress(const std::string& address) {
  if (address.empty() || address.size() > 64) return false;
  bool digit = false;
  for (char c : address) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != '-' && c != '/') {
      return false;
    }
  }
  // Both a digit and a dot are required, so "2024" and "-" fail here; a MAC address has already
  // failed at its first colon.
  return digit && address.find('.') != std::string::npos;
}

namespace {

std::vector<std::string> Words(const std::string& rule) {
  txlines::SplitResult split = txlines::SplitWords(rule);
  // A rule that cannot be split yields no words, so SourceIs and Mentions both answer false for
  // it.
  return split.ok ? split.words : std::vector<std::string>{};
}

// Whether a value after `option` names `address`: a plain address matches
// its /32 form after -s/-d and its single-address range after the range
// options.
bool ValueIs(const std::string& option, const std::string& value,
             const std::string& address) {
  if (value == address) return true;
  bool plain = address.find_first_of("/-") == std::string::npos;
  if (!plain) return false;
  if (option == "-s" || option == "-d") return value == address + "/32";
  return value == address + "-" + address;
}

bool IsSourceOption(const std::string& word) {
  return word == "-s" || word == "--src-range";
}

bool IsAddressOption(const std::string& word) {
  return IsSourceOption(word) || word == "-d" || word == "--dst-range";
}

}  // namespace

bool SourceIs(const std::string& rule, const std::string& address) {
  std::vector<std::string> words = Words(rule);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (!IsSourceOption(words[i])) continue;
    if (i > 0 && words[i - 1] == "!") continue;
    if (ValueIs(words[i], words[i + 1], address)) return true;
  }
  return false;
}

bool Mentions(const std::string& rule, const std::string& address) {
  std::vector<std::string> words = Words(rule);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (IsAddressOption(words[i]) && ValueIs(words[i], words[i + 1], address)) {
      return true;
    }
  }
  return false;
}

bool RestoreNoflush(const std::string& input, std::string* error) {
  if (TarvexDryRun()) {
    size_t pos = 0;
    while (pos < input.size()) {
      size_t end = input.find('\n', pos);
      if (end == std::string::npos) end = input.size();
      std::printf("dry-run: %s\n", input.substr(pos, end - pos).c_str());
      pos = end + 1;
    }
    std::fflush(stdout);
    return true;
  }
  // Without --noflush, iptables-restore would empty the tables named in the input before loading
  // it; --wait makes it wait for the xtables lock instead of failing while another program holds
  // it.
  tarvexd::ProgramResult r = tarvexd::RunProgram(
      {"iptables-restore", "--noflush", "--wait"}, {std::string_view(input)});
  if (!r.started) {
    *error = std::string("cannot run iptables-restore: ") +
             std::strerror(r.start_error) +
             " (install iptables, or put it on PATH)";
    return false;
  }
  if (r.status != 0) {
    while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
    *error = "iptables-restore --noflush failed (exit " +
             std::to_string(r.status) + "): " + r.err;
    return false;
  }
  return true;
}

}  // namespace txops
