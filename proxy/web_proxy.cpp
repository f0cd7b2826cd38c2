#include "host/configvar.h"
#include "plugin/log.h"
#include "plugin/settings.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"
#include "values/checked_value.h"
#include "values/value_checks.h"

namespace {

const ProxyTexts kWebTexts = {
    "\n$$$$$$$$$$$$$   webProxy prot       \n",
    "\n$$$$$$$$$$$$$   webProxy prot      \n",
    "ENABLE=off OR  TRANSPARENT= off",
    "/var/tarvex/proxy/settings ENABLE=off OR  TRANSPARENT= off!",
    "open_port_for_halvrane for WEB halvrane settings ENABLE=off",
};

const char kPortKey[] = "/var/tarvex/proxy/settings key PROXY_PORT";

// The port is one word of every rule: a value that is not one port number
// would make other rules (or ones iptables refuses). A missing key leaves
// the port empty, as it always did.
std::string PortProblem(const std::string& port) {
  return port.empty() ? "" : PortNumberProblem(port);
}

}  // namespace

void CheckWebProxySettings() {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/proxy/settings");
  const std::string port = settings["PROXY_PORT"];
  RequireGoodValue(PortProblem(port), kPortKey, port, "mend the file");
}

Web_Proxy::Web_Proxy(int mode) : mode(mode) {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/proxy/settings");
  proxyEnabled = settings["ENABLE"] == "on" ? 1 : 0;
  transparent = settings["TRANSPARENT"] == "on" ? 1 : 0;
  proxyPort = settings["PROXY_PORT"];
  const std::string problem = PortProblem(proxyPort);
  if (mode == 1) {
    RequireGoodValue(problem, kPortKey, proxyPort, "mend the file");
  } else if (!problem.empty()) {
    // A removal goes on with the user's other rules: no rule with this
    // port was ever inserted, and the empty port makes the web proxy's
    // deletes ones that iptables refuses, never deletes of other rules.
    DoLog("%s: %s %s; the web proxy's rules are not removed\n", kPortKey,
          QuotedForMessage(proxyPort).c_str(), problem.c_str());
    proxyPort.clear();
  }
  halvraneEnabled = HalvraneEnabled();
}

int Web_Proxy::UserSetPort(const std::string& ip, const std::string& mac) {
  RunBlockRule(kWebTexts, proxyEnabled == 1 && transparent == 1, mode, ip, mac,
               proxyPort, &macMatch, &sourceMatch);
  return 0;
}

int Web_Proxy::open_port_for_halvrane(const std::string& ip,
                                      const std::string& mac) {
  RunAcceptRule(kWebTexts, halvraneEnabled == 1, mode, ip, mac, proxyPort,
                &macMatch, &sourceMatch);
  return 0;
}
