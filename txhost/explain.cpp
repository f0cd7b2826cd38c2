// txhost explain: which installed rule decides a packet that has not been
// sent, read from the tables of the current network namespace, with the
// journal each rule came from.
//
//   txhost explain --from ADDRESS [--mac MAC] --to ADDRESS
//                  [--proto tcp|udp|icmp] [--dport N] [--sport N]
//                  [--in IF] [--out IF] [--at 'YYYY-MM-DD HH:MM'] [--json]
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tarvexd/process.h"
#include "txhost/explain_origin.h"
#include "txhost/explain_report.h"
#include "txhost/explain_ruleset.h"
#include "txhost/explain_walk.h"
#include "txhost/operator.h"

namespace txops {

namespace {

using txexplain::Packet;
using txexplain::Protocol;

const char kUsage[] =
    "usage: txhost explain --from ADDRESS [--mac MAC] --to ADDRESS\n"
    "                      [--proto tcp|udp|icmp] [--dport N] [--sport N]\n"
    "                      [--in IF] [--out IF] [--at 'YYYY-MM-DD HH:MM'] "
    "[--json]\n";

// What ParseRequest takes from the command line. The --at text stays unread until RunExplain knows
// the kernel's time zone, and in_given spares it the route lookup for packet.in.
struct Request {
  Packet packet;
  bool in_given = false;
  std::string out;  // --out, "" when the route decides
  std::string at;   // --at as given, "" for now
  bool json = false;
};

// Returns 2 so that callers can write return Usage(...); status 1 is kept for a failed run or an
// undecided packet.
int Usage(const std::string& why) {
  std::fprintf(stderr, "txhost explain: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// An interface name as the kernel takes one: 1 to 15 characters, no '/',
// blank or ':'.
bool InterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (c <= ' ' || c == '/' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

// A port from 1 to 65535 in decimal digits. At most five digits reach std::stoi, so its largest
// input is 99999 and it cannot throw; 70000 passes the first test and fails the range, and 0 is
// refused as well.
std::optional<int> PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int n = std::stoi(text);
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

// Parses the words after "explain"; 0 when they make a request, else the
// exit status (2) after the message.
int ParseRequest(const std::vector<std::string>& args, Request* r) {
  bool from = false, to = false;
  std::string proto = "tcp";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      r->json = true;
      continue;
    }
    static const char* const kValued[] = {"--from",  "--to",    "--mac",
                                          "--proto", "--dport", "--sport",
                                          "--in",    "--out",   "--at"};
    bool valued = false;
    for (const char* v : kValued) valued = valued || a == v;
    if (!valued) return Usage("unknown option " + a);
    if (i + 1 >= args.size()) return Usage(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--from" || a == "--to") {
      std::optional<uint32_t> address = txexplain::ParseAddress(v);
      if (!address) return Usage(a + " takes an IPv4 address, not " + v);
      (a == "--from" ? r->packet.src : r->packet.dst) = *address;
      (a == "--from" ? from : to) = true;
    } else if (a == "--mac") {
      r->packet.mac = txexplain::ParseMac(v);
      if (!r->packet.mac)
        return Usage("--mac takes aa:bb:cc:dd:ee:ff, not " + v);
    } else if (a == "--proto") {
      if (v != "tcp" && v != "udp" && v != "icmp") {
        return Usage("--proto takes tcp, udp or icmp, not " + v);
      }
      proto = v;
    } else if (a == "--dport" || a == "--sport") {
      std::optional<int> port = PortNumber(v);
      if (!port) return Usage(a + " takes a port from 1 to 65535, not " + v);
      (a == "--dport" ? r->packet.dport : r->packet.sport) = *port;
    } else if (a == "--in" || a == "--out") {
      if (!InterfaceName(v))
        return Usage(a + " takes an interface name, not " + v);
      if (a == "--in") {
        r->packet.in = v;
        r->in_given = true;
      } else {
        r->out = v;
      }
    } else {
      r->at = v;
    }
  }
  if (!from || !to) return Usage("--from and --to are needed");
  r->packet.protocol = proto == "udp"    ? Protocol::kUdp
                       : proto == "icmp" ? Protocol::kIcmp
                                         : Protocol::kTcp;
  // Tested after the loop so that the order of the words does not matter: --dport 80 --proto icmp
  // is refused like --proto icmp --dport 80.
  if (r->packet.protocol == Protocol::kIcmp &&
      (r->packet.dport || r->packet.sport)) {
    return Usage("icmp has no ports: leave out --dport and --sport");
  }
  return 0;
}

// The kernel's time zone (minutes west of UTC), as settimeofday set it;
// the time match reads it with --kerneltz.
int KernelMinutesWest() {
  struct timeval tv;
  struct timezone tz = {0, 0};
  // The raw system call is made since the C library's gettimeofday may clear tz instead of passing
  // on the kernel's value. If the call fails the zone is taken as UTC.
  if (::syscall(SYS_gettimeofday, &tv, &tz) != 0) return 0;
  return tz.tz_minuteswest;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Runs `argv`; its standard output, or a failure naming the command and
// what it said.
StatusOr<std::string> Output(const std::vector<std::string>& argv,
                             const std::string& advice) {
  tarvexd::ProgramResult r = tarvexd::RunProgram(argv, {}, 30);
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  if (!r.started) {
    return Status::Error("cannot run " + argv[0] + ": " +
                         std::strerror(r.start_error) + " (" + advice + ")");
  }
  if (r.status != 0) {
    return Status::Error(command + " failed (exit " + std::to_string(r.status) +
                         "): " + Trimmed(r.err) + " (" + advice + ")");
  }
  return r.out;
}

// The word after `key` in `text` ("dev eth0" -> "eth0"), "" when none.
std::string WordAfter(const std::string& text, const std::string& key) {
  // Splits the text first and compares whole words, so dev does not match inside a longer name.
  // The first match wins, and a key that is the last word gives an empty string. A backslash,
  // which ip -o prints in place of a line break, is skipped only where a word would begin.
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(" \t\n\\", pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == key) return words[i + 1];
  }
  return "";
}

// The gateway's own IPv4 addresses and their interfaces, in the order
// "ip -o -4 addr show" lists them.
struct LocalAddress {
  std::string device;
  uint32_t address;
};

StatusOr<std::vector<LocalAddress>> LocalAddresses() {
  StatusOr<std::string> out =
      Output({"ip", "-o", "-4", "addr", "show"}, "install iproute2");
  if (!out.ok()) return out.status();
  std::vector<LocalAddress> list;
  size_t pos = 0;
  while (pos < out->size()) {
    size_t end = out->find('\n', pos);
    if (end == std::string::npos) end = out->size();
    std::string line = out->substr(pos, end - pos);
    pos = end + 1;
    // "2: eth0    inet 192.168.1.1/24 brd ... scope global eth0\ ..."
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t dev_end = line.find_first_of(" \t", colon + 2);
    std::string device = line.substr(colon + 2, dev_end - colon - 2);
    std::string inet = WordAfter(line, "inet");
    std::optional<uint32_t> a =
        txexplain::ParseAddress(inet.substr(0, inet.find('/')));
    if (a) list.push_back({device, *a});
  }
  return list;
}

std::string Device(const std::string& route_output) {
  return WordAfter(route_output, "dev");
}

}  // namespace

// Gathers the clock, the installed rules, the gateway's own addresses and the incoming interface
// in that order, has WalkPacket trace the packet, then looks up the journals and prints the
// report. Returns 2 for a bad request, 1 for a failure or an undecided packet, 0 otherwise.
int RunExplain(const std::vector<std::string>& args) {
  Request request;
  if (int status = ParseRequest(args, &request); status != 0) return status;
  Packet& packet = request.packet;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "txhost explain: %s\n", why.c_str());
    return 1;
  };

  // Read once and used for the clock, for --at and for the printed time, so that these agree on
  // one zone.
  const int minutes_west = KernelMinutesWest();
  txexplain::Clock clock{static_cast<int64_t>(std::time(nullptr)),
                         minutes_west};
  if (!request.at.empty()) {
    std::optional<int64_t> at =
        txexplain::ParseLocalMinute(request.at, minutes_west);
    if (!at) {
      return Usage("--at takes 'YYYY-MM-DD HH:MM', not " + request.at);
    }
    clock.utc = *at;
  }
  txexplain::Civil local =
      txexplain::ToCivil(clock.utc - int64_t{minutes_west} * 60);
  char at_text[32];
  std::snprintf(at_text, sizeof at_text, "%04d-%02d-%02d %02d:%02d", local.year,
                local.month, local.day, local.second_of_day / 3600,
                local.second_of_day / 60 % 60);

  StatusOr<std::string> saved = Output(
      {"iptables-save"}, "run as root, with iptables installed and on PATH");
  if (!saved.ok()) return fail(saved.reason());
  StatusOr<txexplain::Ruleset> tables = txexplain::ParseRuleset(*saved);
  if (!tables.ok()) return fail(tables.reason());

  StatusOr<std::vector<LocalAddress>> locals = LocalAddresses();
  if (!locals.ok()) return fail(locals.reason());
  const std::string from = txexplain::FormatAddress(packet.src);
  if (!request.in_given) {
    StatusOr<std::string> route =
        Output({"ip", "-4", "route", "get", from},
               "give the incoming interface with --in IF");
    if (!route.ok())
      return fail("no way back to " + from + ": " + route.reason());
    packet.in = Device(*route);
    if (packet.in.empty()) {
      return fail("ip route get " + from +
                  " names no device: " + Trimmed(*route) + " (give --in IF)");
    }
  }

  // The destination as the user gave it. --out replaces the route lookup for this address alone; a
  // lookup for another destination still asks ip.
  const uint32_t asked_dst = packet.dst;
  txexplain::Network network;
  network.route = [&](uint32_t src, uint32_t dst,
                      const std::string& in) -> StatusOr<txexplain::Route> {
    // The gateway's own addresses come before --out, so naming an outgoing interface does not turn
    // a packet for the gateway into a forwarded one.
    for (const LocalAddress& l : *locals) {
      if (l.address == dst) return txexplain::Route{true, ""};
    }
    if (!request.out.empty() && dst == asked_dst) {
      return txexplain::Route{false, request.out};
    }
    const std::string to = txexplain::FormatAddress(dst);
    // With from and iif the kernel answers as for a packet that arrived on that interface, so
    // policy routing by source or incoming interface counts, as it would not in a plain lookup.
    StatusOr<std::string> route =
        Output({"ip", "-4", "route", "get", to, "from",
                txexplain::FormatAddress(src), "iif", in},
               "check the gateway's routes and that it forwards (net.ipv4."
               "ip_forward=1), or give --out IF");
    if (!route.ok()) return route.status();
    if (route->rfind("local ", 0) == 0) return txexplain::Route{true, ""};
    std::string out = Device(*route);
    if (out.empty()) {
      return Status::Error("ip route get " + to + " names no device: " +
                           Trimmed(*route) + " (give --out IF)");
    }
    return txexplain::Route{false, out};
  };
  network.interface_address = [&](const std::string& in) -> StatusOr<uint32_t> {
    // The first address listed for the interface is used when it has several.
    for (const LocalAddress& l : *locals) {
      if (l.device == in) return l.address;
    }
    return Status::Error("REDIRECT sends the packet to an address of " + in +
                         ", which has none");
  };

  txexplain::Explained e;
  e.asked = packet;
  e.at = txexplain::FormatLocalMinute(clock.utc, minutes_west);
  e.walk = txexplain::WalkPacket(*tables, packet, clock, network);
  // A packet delivered to the gateway has no outgoing interface. If the walk left out empty for a
  // packet not delivered locally, the report shows the one given with --out.
  e.asked.out = e.walk.local ? "" : e.walk.packet.out;
  if (!request.out.empty() && e.asked.out.empty() && !e.walk.local) {
    e.asked.out = request.out;
  }

  // Journals only name where rules came from and are read after the walk, so one that is skipped
  // changes neither the verdict nor the exit status. Its rules are then reported as the gateway's
  // own unless another journal lists them.
  std::vector<std::string> skipped;
  std::vector<txexplain::NamedJournal> journals =
      txexplain::ReadJournals(&skipped);
  for (const std::string& why : skipped) {
    std::fprintf(stderr, "txhost explain: journal skipped: %s\n", why.c_str());
  }
  const txexplain::OriginIndex origins(journals);
  if (e.walk.decided_by) e.decided_origin = origins.Find(*e.walk.decided_by);
  for (const txexplain::RuleRef& r : e.walk.path) {
    e.path_origins.push_back(origins.Find(r));
  }
  if (e.walk.undecided_rule) {
    e.undecided_origin = origins.Find(*e.walk.undecided_rule);
  }

  std::string report =
      request.json ? txexplain::FormatJson(e) : txexplain::FormatText(e);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  // An undecided packet still gets its report, so status 1 does not mean that standard output is
  // empty.
  return e.walk.undecided ? 1 : 0;
}

}  // namespace txops
