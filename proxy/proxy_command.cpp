#include "proxy/proxy_command.h"

#include <cstdio>

#include "host/configvar.h"
#include "plugin/absent.h"
#include "plugin/batch.h"
#include "plugin/log.h"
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
  // "-m iprange" is left out here because BuildProxyCommand has already written it for a block
  // rule.
  if (kind == ProxyRuleKind::kBlock) return " --src-range " + ip;
  return (IsAddressRange(ip) ? " -m iprange --src-range " : " -s ") + ip;
}

bool OneWord(const std::string& value) {
  // The loop below would accept an empty value, which would leave an option such as --dport
  // without its argument.
  if (value.empty()) return false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' ||
        c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

ProxyCommand BuildProxyCommand(ProxyRuleKind kind, int mode,
                               const std::string& ip, const std::string& mac,
                               const std::string& port) {
  const bool block = kind == ProxyRuleKind::kBlock;
  const char* action = mode == 1 ? "-I" : "-D";
  ProxyCommand command;
  command.text = std::string("iptables ") + action + " proxyinput";
  if (block) command.text += " -m iprange";
  command.text += SourceMatchText(kind, ip);
  command.text += MacMatchText(mac);
  command.text += " -p tcp --dport " + port;
  const char* target = block ? "DROP" : "ACCEPT";
  command.text += std::string(" -j ") + target;
  return command;
}

bool MatchesEveryone(const std::string& ip, const std::string& mac) {
  return NotGiven(ip) && NotGiven(mac);
}

void RunProxyCommand(const ProxyCommand& command) {
  QueueLine(command.text);
  std::printf("%s\n", command.text.c_str());
}

namespace {

// A per-user rule without an address and without a MAC would open (or
// block) the proxy for every user of the gateway: it is reported, not run.
void RunUserRule(const ProxyCommand& command, const std::string& ip,
                 const std::string& mac, const std::string& port) {
  if (MatchesEveryone(ip, mac)) {
    std::printf("not run, neither address nor MAC given: %s\n",
                command.text.c_str());
    return;
  }
  // The line is split into words: a value that is not one word would
  // change what the rule says.
  for (const std::string* value : {&ip, &mac, &port}) {
    // An ip or mac that is not given left no word in the rule, so it is passed over. The port is
    // recognised by its address and checked regardless, so an empty port ends in the refusal
    // below.
    if (!NotGiven(*value) || value == &port) {
      if (OneWord(*value)) continue;
      std::printf("not run, \"%s\" is not one word: %s\n", value->c_str(),
                  command.text.c_str());
      // Refusing makes the batch's commit fail, so one bad value stops the whole load. With no
      // current batch, the printed line is the only report.
      if (CommandBatch* batch = CommandBatch::Current()) {
        batch->Refuse("\"" + *value + "\" is not one word: " + command.text);
      }
      return;
    }
  }
  RunProxyCommand(command);
}

}  // namespace

void RunBlockRule(const ProxyTexts& texts, bool condition, int mode,
                  const std::string& ip, const std::string& mac,
                  const std::string& port, std::string* mac_match,
                  std::string* source_match) {
  // fputs adds no line end, so the banners carry their own.
  std::fputs(texts.banner_before, stdout);
  *mac_match = MacMatchText(mac);
  *source_match = SourceMatchText(ProxyRuleKind::kBlock, ip);
  if (condition) {
    RunUserRule(BuildProxyCommand(ProxyRuleKind::kBlock, mode, ip, mac, port),
                ip, mac, port);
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
                ip, mac, port);
  } else {
    std::printf("%s\n", texts.halvrane_off);
    DoLog("%s!", texts.halvrane_off);
  }
}
