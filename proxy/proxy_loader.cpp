#include "proxy/proxy_loader.h"

#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "db/session.h"
#include "plugin/batch.h"
#include "plugin/log.h"
#include "state/origin.h"

namespace {

// The well-known ports, in the order of the flags and of the summary line.
struct WatchedPort {
  unsigned long number;
  const char* text;
  // A pointer to member lets one loop over the table clear, range-test or compare all the flags,
  // so a new port needs a row here and a field in ProxyLoader.
  int ProxyLoader::*flag;
};
const WatchedPort kWatchedPorts[] = {
    {80, "80", &ProxyLoader::block80},
    {25, "25", &ProxyLoader::block25},
    {110, "110", &ProxyLoader::block110},
    {1863, "1863", &ProxyLoader::block1863},
    {5190, "5190", &ProxyLoader::block5190},
    {5050, "5050", &ProxyLoader::block5050},
    {6667, "6667", &ProxyLoader::block6667},
    {5060, "5060", &ProxyLoader::block5060},
};

// pid and port values are read with a 64-byte field buffer.
constexpr int kFieldBuffer = 64;

const char kLoadportBanner[] =
    "&&&&&&&&&&&&&&&&&&&&&&&   loadport   &&&&&&&&&&&&&&";

// Whether `port` is a leading part of "NULL", ignoring case.
bool IsGroupReference(const std::string& port) {
  static const char kNull[] = "null";
  // This also keeps the index below inside kNull. "NUL" and "" pass the whole test, "nx" fails at
  // its second character.
  if (port.size() > 4) return false;
  for (size_t i = 0; i < port.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(port[i])) != kNull[i]) {
      return false;
    }
  }
  return true;
}

// The number that the leading decimal digits of `text` spell (0 without
// any); a number too large for unsigned long saturates.
unsigned long LeadingNumber(const std::string& text) {
  const unsigned long kMax = std::numeric_limits<unsigned long>::max();
  unsigned long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    unsigned long digit = static_cast<unsigned long>(c - '0');
    // The test comes before the multiplication, which could wrap. With a 64-bit maximum of
    // 18446744073709551615, the value 1844674407370955161 may still take the digit 5 but saturates
    // on 6. Once saturated it stays so, whatever digits follow.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// The first two pieces of `text` between ':' (empty pieces skipped).
void RangeEnds(const std::string& text, std::string* low, std::string* high) {
  std::string* ends[] = {low, high};
  size_t found = 0;
  size_t start = 0;
  // For "80:" the first pass stores "80" and moves start to 3, the size of the text; the second
  // finds an empty piece and ends the loop, so *high keeps its initial value.
  while (start <= text.size() && found < 2) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) *ends[found++] = text.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace

std::string ProxyLoader::ProxyOrigin(
    const std::string& proxy, const std::vector<unsigned long>& ports) const {
  std::vector<txstate::OriginRow> rows = {{"proxy", "name", proxy, {}}};
  for (unsigned long port : ports) {
    auto found = blocked_by_.find(port);
    if (found == blocked_by_.end()) continue;
    rows.push_back({"port_segment",
                    "pid",
                    found->second,
                    {{"blocked_port", std::to_string(port)}}});
  }
  return txstate::FormatOrigin(rows);
}

int ProxyLoader::loadport(const std::string& user, const std::string& ip,
                          const std::string& mac) {
  std::printf("\n%s\n", kLoadportBanner);
  checkingPort(user);
  std::printf("ip=%s\n", ip.c_str());

  web = std::make_unique<Web_Proxy>(1);
  SetLineOrigin(ProxyOrigin("web", {}));
  web->open_port_for_halvrane(ip, mac);
  mail = std::make_unique<Mail_Proxy>(1);
  SetLineOrigin(ProxyOrigin("mail", {}));
  mail->open_port_for_halvrane(ip, mac);
  im = std::make_unique<Im_Proxy>(1);
  SetLineOrigin(ProxyOrigin("im", {}));
  im->open_port_for_halvrane(ip, mac);
  sip = std::make_unique<Sip_Proxy>(1);
  SetLineOrigin(ProxyOrigin("sip", {}));
  sip->open_port_for_halvrane(ip, mac);

  SetLineOrigin(ProxyOrigin("web", {80}));
  if (block80) web->UserSetPort(ip, mac);
  SetLineOrigin(ProxyOrigin("mail", {25, 110}));
  if (block25 || block110) mail->UserSetPort(ip, mac);
  SetLineOrigin(ProxyOrigin("im", {1863, 5190, 5050, 6667}));
  if (block1863 || block5190 || block5050 || block6667) {
    im->UserSetPort(ip, mac);
  }
  SetLineOrigin(ProxyOrigin("sip", {5060}));
  if (block5060) sip->UserSetPort(ip, mac);
  SetLineOrigin("");

  web.reset();
  mail.reset();
  im.reset();
  sip.reset();
  std::printf("\n%s\n\n", kLoadportBanner);
  return 0;
}

int ProxyLoader::checkingPort(const std::string& user) {
  for (const WatchedPort& port : kWatchedPorts) this->*port.flag = 0;
  expanded_groups_.clear();
  blocked_by_.clear();

  DbScope session;
  const std::string sql =
      "select port_segment.pid, port_segment.port from account, user_policy, "
      "service, service_policy, port_segment where account.login = " +
      Quote(user) +
      " and user_policy.action = 'DROP' and user_policy.user = account.login"
      " and user_policy.service = service.sname and service_policy.srvid = "
      "service.srvid and service_policy.vid = port_segment.pid and "
      "service_policy.slayer = 'port'";
  const Rows rows = Select(sql, "blocked-port lookup failed");
  unsigned long long count = rows.count();
  if (count == 0) {
    DoLog("rows == 0 for query:%s\n", sql.c_str());
    return 2;
  }
  for (unsigned long long row = 0; row < count; ++row) {
    std::optional<std::string> pid = rows.Field(row, "pid", kFieldBuffer);
    if (!pid) continue;
    std::string port = rows.Field(row, "port", kFieldBuffer).value_or("");
    if (port.empty()) port = "NULL";
    std::printf("pid= %s ;port=%s\n", pid->c_str(), port.c_str());
    A_B(port, *pid);
  }
  std::printf(
      "80=%d ;25=%d ;110=%d ;1863=%d ;5190=%d ;5050=%d ;6667=%d"
      ";5060=%d\n",
      block80, block25, block110, block1863, block5190, block5050, block6667,
      block5060);
  return 0;
}

int ProxyLoader::A_B(const std::string& port, const std::string& pid) {
  if (IsGroupReference(port)) {
    if (expanded_groups_.insert(pid).second) {
      DbScope session;
      const std::string sql =
          "select * from port_segment  where pgid=" + Quote(pid) + ";";
      const Rows members =
          Select(sql, Named("blocked-port group lookup failed", pid));
      unsigned long long count = members.count();
      if (count == 0) {
        DoLog("rows == 0 for query:%s\n", sql.c_str());
        return 2;
      }
      for (unsigned long long row = 0; row < count; ++row) {
        std::string member_pid =
            members.Field(row, "pid", kFieldBuffer).value_or("");
        std::string member_port =
            members.Field(row, "port", kFieldBuffer).value_or("");
        std::printf("pid= %s ;port=%s\n", member_pid.c_str(),
                    member_port.c_str());
        A_B(member_port, member_pid);
      }
    }
  } else if (port.find(':') != std::string::npos) {
    std::string low_text, high_text;
    RangeEnds(port, &low_text, &high_text);
    unsigned long low = LeadingNumber(low_text);
    unsigned long high = LeadingNumber(high_text);
    for (const WatchedPort& watched : kWatchedPorts) {
      if (low <= watched.number && watched.number <= high) {
        this->*watched.flag = 1;
        blocked_by_.emplace(watched.number, pid);
      }
    }
  } else {
    std::printf("myport=%s\n", port.c_str());
    for (const WatchedPort& watched : kWatchedPorts) {
      if (port == watched.text) {
        this->*watched.flag = 1;
        blocked_by_.emplace(watched.number, pid);
      }
    }
  }
  std::printf("end\n");
  return 0;
}
