/*
 * Binds the IM proxy's texts and port 16667 to the shared rule code. Opening depends on the
 * companion module's switch, read at construction; blocking passes a condition that is constantly
 * true.
 */
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"

namespace {

const ProxyTexts kImTexts = {
    "$$$$$$$$$$$$$$$$$$$$ im port \n",
    "$$$$$$$$$$$$$$$$$$$$ im port \n",
    "",  // blocking always runs
    "",
    "open_port_for_halvrane for IM halvrane settings ENABLE=off",
};
const char kImPort[] = "16667";

}  // namespace

Im_Proxy::Im_Proxy(int mode) : mode(mode) {
  halvraneEnabled = HalvraneEnabled();
}

int Im_Proxy::UserSetPort(const std::string& ip, const std::string& mac) {
  // With the condition true, a missing address and MAC together, or a value that is not one word,
  // can still keep the rule from being queued.
  RunBlockRule(kImTexts, true, mode, ip, mac, kImPort, &macMatch, &sourceMatch);
  return 0;
}

int Im_Proxy::open_port_for_halvrane(const std::string& ip,
                                     const std::string& mac) {
  RunAcceptRule(kImTexts, halvraneEnabled == 1, mode, ip, mac, kImPort,
                &macMatch, &sourceMatch);
  return 0;
}
