#include "host/configvar.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"
#include "rules/stored_value.h"
#include "rules/value_checks.h"

namespace {

const ProxyTexts kWebTexts = {
    "\n$$$$$$$$$$$$$   webProxy prot       \n",
    "\n$$$$$$$$$$$$$   webProxy prot      \n",
    "ENABLE=off OR  TRANSPARENT= off",
    "/var/tarvex/proxy/settings ENABLE=off OR  TRANSPARENT= off!",
    "open_port_for_halvrane for WEB halvrane settings ENABLE=off",
};

}  // namespace

namespace {

// The port is one word of every rule: a value that is not one port number
// would make other rules (or ones iptables refuses). A missing key leaves
// the port empty, as it always did.
void RequireProxyPort(const std::string& port) {
  if (port.empty()) return;
  RequireGoodValue(PortNumberProblem(port),
                   "/var/tarvex/proxy/settings key PROXY_PORT", port,
                   "mend the file");
}

}  // namespace

void CheckWebProxySettings() {
  ConfigVAR settings("/var/tarvex/proxy/settings", "=");
  RequireProxyPort(settings["PROXY_PORT"]);
}

Web_Proxy::Web_Proxy(int mode) : mode(mode) {
  ConfigVAR settings("/var/tarvex/proxy/settings", "=");
  proxyEnabled = settings["ENABLE"] == "on" ? 1 : 0;
  transparent = settings["TRANSPARENT"] == "on" ? 1 : 0;
  proxyPort = settings["PROXY_PORT"];
  RequireProxyPort(proxyPort);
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
