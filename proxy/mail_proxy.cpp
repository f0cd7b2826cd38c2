/*
 * Binds the mail proxy's texts, port 8110 and two independent switches to the shared rule code:
 * its own ENABLE governs blocking, the companion module's governs opening.
 */
#include "host/configvar.h"
#include "plugin/settings.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"

namespace {

const ProxyTexts kMailTexts = {
    "\n$$$$$$$$$$$$$$$$$$$    mailProxy port\n",
    "\n$$$$$$$$$$$$$$$$$$$    mailProxy port\n",
    "ENABLE=off",
    "/var/tarvex/p3scan/settings  ENABLE=off !",
    "open_port_for_halvrane for MAIL halvrane settings ENABLE=off",
};
const char kMailPort[] = "8110";

}  // namespace

Mail_Proxy::Mail_Proxy(int mode) : mode(mode) {
  // An unreadable file throws here, so no object is made with a switch wrongly taken as off. A
  // missing file gives an empty ENABLE, hence proxyEnabled 0.
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/p3scan/settings");
  proxyEnabled = settings["ENABLE"] == "on" ? 1 : 0;
  halvraneEnabled = HalvraneEnabled();
}

int Mail_Proxy::UserSetPort(const std::string& ip, const std::string& mac) {
  RunBlockRule(kMailTexts, proxyEnabled == 1, mode, ip, mac, kMailPort,
               &macMatch, &sourceMatch);
  return 0;
}

int Mail_Proxy::open_port_for_halvrane(const std::string& ip,
                                       const std::string& mac) {
  RunAcceptRule(kMailTexts, halvraneEnabled == 1, mode, ip, mac, kMailPort,
                &macMatch, &sourceMatch);
  return 0;
}
