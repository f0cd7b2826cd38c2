#include "loaders/service_step.h"

#include <cstdio>
#include <vector>

#include "db/session.h"
#include "loaders/l7_step.h"
#include "plugin/absent.h"
#include "plugin/log.h"

namespace {

// Column values are read with 1024-byte buffers (1023 characters).
constexpr int kFieldBuffer = 1024;

const char kPortRule[] = "==============================================";

void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string Field(const Rows& rows, unsigned long long row, const char* name) {
  return rows.Field(row, name, kFieldBuffer).value_or("");
}

void AuthLine(int auth) {
  std::fputs(auth == 1 ? "------------auth(on)---------------\n"
                       : "------------auth(off)---------------\n",
             stdout);
}

// The destination list of the service: the segments of its ip rows, groups
// expanded one level.
std::vector<std::string> Destinations(const Rows& addresses) {
  std::vector<std::string> destinations;
  for (unsigned long long row = 0; row < addresses.count(); ++row) {
    if (addresses.Field(row, "ipgid", kFieldBuffer)) {
      destinations.push_back(DestinationEntry(
          Field(addresses, row, "type"), Field(addresses, row, "ipsegment")));
      continue;
    }
    const std::string group = Field(addresses, row, "ipid");
    const std::string group_sql =
        "select * from ip_segment where ipgid = " + Quote(group);
    Rows members =
        Select(group_sql, Named("address group lookup failed", group));
    unsigned long long count = members.count();
    if (count == 0) DoLog("rows == 0 for query:%s\n", group_sql.c_str());
    for (unsigned long long member = 0; member < count; ++member) {
      destinations.push_back(DestinationEntry(
          Field(members, member, "type"), Field(members, member, "ipsegment")));
    }
  }
  return destinations;
}

}  // namespace

std::string DestinationEntry(const std::string& type,
                             const std::string& segment) {
  return type == "1" ? " " + segment : segment;
}

std::string ItemMacMatch(const std::string& mac, bool halvrane_enabled) {
  if (NotGiven(mac) || halvrane_enabled) return "";
  return "-m mac --mac-source " + mac;
}

GeneralRuleLoader::Item UserItem(const ItemShape& shape,
                                 const std::string& destination,
                                 const std::string& port,
                                 const std::string& protocol) {
  const bool auth = shape.auth == 1;
  std::string target = auth ? "MARK --set-mark 0x1"
                       : shape.action.find("DROP") != std::string::npos
                           ? "DROP"
                           : "ACCEPT";
  return GeneralRuleLoader::Item(auth ? "mangle" : "filter",
                                 auth ? "authmangle" : "useraccess",
                                 shape.source, "", destination, port, protocol,
                                 "", "", target, shape.time, shape.mac, "", "");
}

void RunServiceStep(UserRuleLoader& loader, const std::string& time_name,
                    const std::string& service_name, const std::string& action,
                    int auth, ConfigVAR& settings) {
  const std::string name = Quote(service_name);
  const std::string service_sql =
      "select * from service, service_policy where service_policy.srvid = "
      "service.srvid and service.sname = " +
      name;
  const std::string address_sql =
      "select * from service, service_policy, ip_segment where "
      "service_policy.srvid = service.srvid and service_policy.vid = "
      "ip_segment.ipid and service.sname = " +
      name + " and service_policy.slayer = 'ip'";
  const std::string time_sql =
      "select * from time_segment where tname = " + Quote(time_name);

  Rows rows = Select(service_sql, Named("service lookup failed", service_name));
  Rows addresses =
      Select(address_sql, Named("address lookup failed", service_name));
  if (addresses.count() == 0) {
    Write("rows == 0 for query:" + address_sql + "\n");
  }
  const std::vector<std::string> destinations = Destinations(addresses);

  ItemShape shape{auth, loader.userIP, action, "", ""};
  auto form_matches = [&] {
    shape.mac = ItemMacMatch(loader.userMAC, settings["ENABLE"] == "on");
    shape.time = loader.ConvertTime(time_sql, time_name);
  };

  unsigned long long count = rows.count();
  if (count == 0) DoLog("rows == 0 for query:%s\n", service_sql.c_str());
  std::printf("num_rows:%llu\n", count);
  bool port_layer = false;
  for (unsigned long long row = 0; row < count; ++row) {
    std::printf("cur_row:%llu\n", row);
    const std::string slayer = Field(rows, row, "slayer");
    const std::string vid = Field(rows, row, "vid");
    form_matches();
    Write("vid:" + vid + "\n");
    Write("slayer:" + slayer + "\n");
    if (slayer.find("L7") != std::string::npos) {
      RunL7Step(loader, vid, time_name);
      std::fputs(
          "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&\n\n"
          "\n",
          stdout);
    } else if (slayer.find("port") != std::string::npos) {
      std::vector<GeneralRuleLoader::ItemPort> ports = loader.ID2Port(vid);
      std::printf("%s\n", kPortRule);
      std::printf("enter else if(str_slayer.find('port') != string::npos)\n");
      port_layer = true;
      if (!destinations.empty()) {
        for (const std::string& destination : destinations) {
          for (const auto& port : ports) {
            Write("enter for port\nport =" + port.port + "\n");
            AuthLine(auth);
            loader.items.push_back(
                UserItem(shape, destination, port.port, port.protocol));
          }
        }
      } else {
        for (const auto& port : ports) {
          Write("enter for port\n$$$$$$$$$$$$$$$$$$$port:" + port.port + "\n");
          AuthLine(auth);
          loader.items.push_back(UserItem(shape, "", port.port, port.protocol));
        }
      }
      std::printf("%s\n\n\n", kPortRule);
    }
  }
  if (!port_layer) {
    form_matches();
    if (!destinations.empty()) {
      AuthLine(auth);
      for (const std::string& destination : destinations) {
        loader.items.push_back(UserItem(shape, destination, "", ""));
      }
    }
  }
}
