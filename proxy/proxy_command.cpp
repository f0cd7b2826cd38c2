#include "proxy/proxy_command.h"

#include <cstdio>

#include "host/configvar.h"
#include "plugin/log.h"
#include "plugin/run_program.h"
#include "plugin/absent.h"
#include "plugin/settings.h"
#include "proxy/proxies.h"

int HalvraneEnabled() {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/halvorane/settings");
  return settings["ENABLE"] == "on" ? 1 : 0;
}

std::string MacMatchText(const std::string& mac) {
  return NotGiven(mac) ? "" : " -m mac --mac-source " + mac;
}

std::string SourceMatchText(ProxyRuleKind kind, const std::string& ip) {
  if (NotGiven(ip)) return "";
  return (kind == ProxyRuleKind::kBlock ? " --src-range " : " -s ") + ip;
}

ProxyCommand BuildProxyCommand(ProxyRuleKind kind, int mode,
                               const std::string& ip, const std::string& mac,
                               const std::string& port) {
  const bool block = kind == ProxyRuleKind::kBlock;
  const char* action = mode == 1 ? "-I" : "-D";
  ProxyCommand command;
  command.text = std::string("iptables ") + action + " proxyinput";
  command.argv = {"iptables", action, "proxyinput"};
  if (block) {
    command.text += " -m iprange";
    command.argv.insert(command.argv.end(), {"-m", "iprange"});
  }
  if (!NotGiven(ip)) {
    command.text += SourceMatchText(kind, ip);
    command.argv.insert(command.argv.end(), {block ? "--src-range" : "-s", ip});
  }
  if (!NotGiven(mac)) {
    command.text += MacMatchText(mac);
    command.argv.insert(command.argv.end(), {"-m", "mac", "--mac-source", mac});
  }
  command.text += " -p tcp --dport " + port;
  command.argv.insert(command.argv.end(), {"-p", "tcp", "--dport", port});
  const char* target = block ? "DROP" : "ACCEPT";
  command.text += std::string(" -j ") + target;
  command.argv.insert(command.argv.end(), {"-j", target});
  return command;
}

bool MatchesEveryone(const std::string& ip, const std::string& mac) {
  return NotGiven(ip) && NotGiven(mac);
}

void RunProxyCommand(const ProxyCommand& command) {
  RunProgram(command.argv);
  std::printf("%s\n", command.text.c_str());
}

namespace {

// A per-user rule without an address and without a MAC would open (or
// block) the proxy for every user of the gateway: it is reported, not run.
void RunUserRule(const ProxyCommand& command, const std::string& ip,
                 const std::string& mac) {
  if (MatchesEveryone(ip, mac)) {
    std::printf("not run, neither address nor MAC given: %s\n",
                command.text.c_str());
    return;
  }
  RunProxyCommand(command);
}

}  // namespace

void RunBlockRule(const ProxyTexts& texts, bool condition, int mode,
                  const std::string& ip, const std::string& mac,
                  const std::string& port, std::string* mac_match,
                  std::string* source_match) {
  std::fputs(texts.banner_before, stdout);
  *mac_match = MacMatchText(mac);
  *source_match = SourceMatchText(ProxyRuleKind::kBlock, ip);
  if (condition) {
    RunUserRule(BuildProxyCommand(ProxyRuleKind::kBlock, mode, ip, mac, port),
                ip, mac);
  } else {
    std::printf("%s\n", texts.refused_line);
    DoLog("%s", texts.refused_log);
  }
  std::fputs(texts.banner_after, stdout);
}

void RunAcceptRule(const ProxyTexts& texts, bool halvrane_enabled, int mode,
                   const std::string& ip, const std::string& mac,
                   const std::string& port, std::string* mac_match,
                   std::string* source_match) {
  *mac_match = MacMatchText(mac);
  *source_match = SourceMatchText(ProxyRuleKind::kAccept, ip);
  if (halvrane_enabled) {
    RunUserRule(BuildProxyCommand(ProxyRuleKind::kAccept, mode, ip, mac, port),
                ip, mac);
  } else {
    std::printf("%s\n", texts.halvrane_off);
    DoLog("%s!", texts.halvrane_off);
  }
}
