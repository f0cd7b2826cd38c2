#include "host/configvar.h"
#include "plugin/settings.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"

namespace {

const ProxyTexts kWebTexts = {
    "\n$$$$$$$$$$$$$   webProxy prot       \n",
    "\n$$$$$$$$$$$$$   webProxy prot      \n",
    "ENABLE=off OR  TRANSPARENT= off",
    "/var/tarvex/proxy/settings ENABLE=off OR  TRANSPARENT= off!",
    "open_port_for_halvrane for WEB halvrane settings ENABLE=off",
};

}  // namespace

Web_Proxy::Web_Proxy(int mode) : mode(mode) {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/proxy/settings");
  proxyEnabled = settings["ENABLE"] == "on" ? 1 : 0;
  transparent = settings["TRANSPARENT"] == "on" ? 1 : 0;
  proxyPort = settings["PROXY_PORT"];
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
