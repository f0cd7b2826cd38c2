/*
 * Hands rules for port 5060 to the shared rule runners, for one address pair per call. The
 * constructor reads both switches once, so an object keeps the settings it was built with.
 */
#include "host/configvar.h"
#include "plugin/settings.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"

namespace {

const ProxyTexts kSipTexts = {
    "\n$$$$$$$$$$$$$$$$$$$    sipProxy prot\n",
    "$$$$$$$$$$$$$$$$$$$    sipProxy pro\n\n",
    "ENABLE=off",
    "/var/tarvex/sipproxy/settings ENABLE=off !",
    "open_port_for_halvrane for SIP halvrane settings ENABLE=off",
};
const char kSipPort[] = "5060";

}  // namespace

Sip_Proxy::Sip_Proxy(int mode) : mode(mode) {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/sipproxy/settings");
  // The comparison is exact: "on" gives 1, while "ON" or "off" gives 0.
  proxyEnabled = settings["ENABLE"] == "on" ? 1 : 0;
  halvraneEnabled = HalvraneEnabled();
}

int Sip_Proxy::UserSetPort(const std::string& ip, const std::string& mac) {
  RunBlockRule(kSipTexts, proxyEnabled == 1, mode, ip, mac, kSipPort, &macMatch,
               &sourceMatch);
  // The result is 0 whatever the runner did, so it carries no outcome.
  return 0;
}

int Sip_Proxy::open_port_for_halvrane(const std::string& ip,
                                      const std::string& mac) {
  RunAcceptRule(kSipTexts, halvraneEnabled == 1, mode, ip, mac, kSipPort,
                &macMatch, &sourceMatch);
  return 0;
}
