#include "loaders/service_step.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "db/session.h"
#include "db/whole_field.h"
#include "loaders/l7_step.h"
#include "plugin/absent.h"
#include "plugin/exception.h"
#include "plugin/log.h"
#include "rules/stored_value.h"
#include "values/checked_value.h"
#include "values/row_checks.h"
#include "values/value_checks.h"

namespace {

const char kPortRule[] = "==============================================";

// Writes by length, so a zero byte inside a value does not cut the trace short.
void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// A column's value, whole (an identifier cut at a zero byte or a buffer's
// end would name another segment); "" when absent.
std::string Field(MYSQL_RES* res, unsigned long long row, const char* name) {
  return ReadWholeField(res, row, name).value_or("");
}
std::string Field(const Rows& rows, unsigned long long row, const char* name) {
  return Field(rows.get(), row, name);
}

void AuthLine(int auth) {
  std::fputs(auth == 1 ? "------------auth(on)---------------\n"
                       : "------------auth(off)---------------\n",
             stdout);
}

// The entry of a segment row, its address read whole.
Destination Entry(MYSQL_RES* res, unsigned long long row) {
  Destination entry =
      DestinationEntry(Field(res, row, "ipid"), Field(res, row, "type"),
                       Field(res, row, "ipsegment"));
  txstate::OriginRow segment{"ip_segment", "ipid", Field(res, row, "ipid"), {}};
  if (auto group = ReadWholeField(res, row, "ipgid")) {
    segment.fields.push_back({"ipgid", *group});
  }
  entry.rows.push_back(std::move(segment));
  return entry;
}

// The service_policy row `row` of `rows` (a join with service_policy).
txstate::OriginRow ServicePolicyRow(MYSQL_RES* res, unsigned long long row) {
  return {"service_policy",
          "vid",
          Field(res, row, "vid"),
          {{"srvid", Field(res, row, "srvid")},
           {"slayer", Field(res, row, "slayer")}}};
}

// The origin of an item of `loader`'s current policy line: that line's
// user_policy row, the rows of its destination and of its layer, and its
// time window.
std::string ItemOrigin(const UserRuleLoader& loader,
                       const Destination& destination,
                       const std::vector<txstate::OriginRow>& layer,
                       const std::string& time_name) {
  std::vector<txstate::OriginRow> rows = {loader.policyOrigin};
  rows.insert(rows.end(), layer.begin(), layer.end());
  rows.insert(rows.end(), destination.rows.begin(), destination.rows.end());
  rows.push_back({"time_segment", "tname", time_name, {}});
  return txstate::FormatOrigin(rows);
}

// The destination list of the service: the segments of its ip rows, groups
// expanded one level. A group without members is refused: its rules would
// have no destination match at all.
std::vector<Destination> Destinations(const Rows& addresses) {
  std::vector<Destination> destinations;
  for (unsigned long long row = 0; row < addresses.count(); ++row) {
    if (ReadWholeField(addresses.get(), row, "ipgid")) {
      destinations.push_back(Entry(addresses.get(), row));
      destinations.back().rows.insert(destinations.back().rows.begin(),
                                      ServicePolicyRow(addresses.get(), row));
      continue;
    }
    const std::string group = Field(addresses, row, "ipid");
    const txstate::OriginRow policy = ServicePolicyRow(addresses.get(), row);
    const std::string group_sql =
        "select * from ip_segment where ipgid = " + Quote(group);
    Rows members =
        Select(group_sql, Named("address group lookup failed", group));
    unsigned long long count = members.count();
    if (count == 0) {
      DoLog("rows == 0 for query:%s\n", group_sql.c_str());
      RequireGood(EmptyGroupProblem("ip_segment", "ipgid"),
                  RowColumn("ip_segment", "ipid", group, "ipid"), group);
    }
    for (unsigned long long member = 0; member < count; ++member) {
      destinations.push_back(Entry(members.get(), member));
      destinations.back().rows.insert(destinations.back().rows.begin(), policy);
    }
  }
  return destinations;
}

// Whether the address statement's rows hold one of the ip row `vid`.
bool HasAddressRow(const Rows& addresses, const std::string& vid) {
  for (unsigned long long row = 0; row < addresses.count(); ++row) {
    if (Field(addresses, row, "vid") == vid) return true;
  }
  return false;
}

}  // namespace

Destination DestinationEntry(const std::string& ipid, const std::string& type,
                             const std::string& segment) {
  RequireGood(SegmentTypeProblem(type),
              RowColumn("ip_segment", "ipid", ipid, "type"), type);
  RequireGood(AddressElementProblem(segment),
              RowColumn("ip_segment", "ipid", ipid, "ipsegment"), segment);
  return Destination{segment, type == "1"};
}

std::string ItemMacMatch(const std::string& mac, bool halvrane_enabled) {
  if (NotGiven(mac) || halvrane_enabled) return "";
  return "-m mac --mac-source " + mac;
}

GeneralRuleLoader::Item UserItem(const ItemShape& shape,
                                 const Destination& destination,
                                 const std::string& port,
                                 const std::string& protocol) {
  const bool auth = shape.auth == 1;
  // Authentication is decided before the action: with auth 1 even a "DROP" action gives the MARK
  // target. Otherwise "DROP" anywhere in the action gives DROP, and other text, the empty one
  // included, gives ACCEPT.
  std::string target = auth ? "MARK --set-mark 0x1"
                       : shape.action.find("DROP") != std::string::npos
                           ? "DROP"
                           : "ACCEPT";
  // A login by MAC alone: the MAC match names the user. "-s -t" would be
  // refused, and with it the user's DROP rules. Without a MAC match no rule
  // could name the user (never a rule for every host): the command fails.
  if (NotGiven(shape.source) && shape.mac.empty()) {
    throw Exception(
        "a login by MAC alone cannot be matched: the companion module "
        "(/var/tarvex/halvorane/settings ENABLE=on) leaves the MAC out of the "
        "user's rules; log in with the address");
  }
  // A placeholder such as "-t" becomes empty here. The check above has made sure that a MAC match
  // is then present to name the user.
  const std::string& source =
      NotGiven(shape.source) ? std::string() : shape.source;
  // The arguments go by position: the empty text after the source is the source port, and `port`
  // is the destination port.
  GeneralRuleLoader::Item item(auth ? "mangle" : "filter",
                               auth ? "authmangle" : "useraccess", source, "",
                               destination.address, port, protocol, "", "",
                               target, shape.time, shape.mac, "", "");
  // Negation is not among the constructor's arguments here, so it must be set on the finished
  // item; without it the rule would match the address itself instead of all others.
  item.destinationNegated = destination.negated;
  return item;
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
  const std::string policy_row = loader.policyRow;
  if (addresses.count() == 0) {
    Write("rows == 0 for query:" + address_sql + "\n");
  }
  const std::vector<Destination> destinations = Destinations(addresses);

  ItemShape shape{auth, loader.userIP, action, "", ""};
  auto form_matches = [&] {
    shape.mac = ItemMacMatch(loader.userMAC, settings["ENABLE"] == "on");
    std::optional<std::string> time = loader.FindTime(time_sql, time_name);
    // A window that names nothing would run the rules at all hours.
    if (!time) {
      RequireGood(DanglingProblem("time_segment", "tname"),
                  RowColumn("user_policy", "id", policy_row, "time"),
                  time_name);
    }
    shape.time = *time;
  };

  unsigned long long count = rows.count();
  if (count == 0) {
    DoLog("rows == 0 for query:%s\n", service_sql.c_str());
    // A service that names nothing would leave its rules out.
    RequireGood(DanglingProblem("service", "sname"),
                RowColumn("user_policy", "id", policy_row, "service"),
                service_name);
  }
  std::printf("num_rows:%llu\n", count);
  bool port_layer = false;
  for (unsigned long long row = 0; row < count; ++row) {
    std::printf("cur_row:%llu\n", row);
    const std::string slayer = Field(rows, row, "slayer");
    const std::string vid = Field(rows, row, "vid");
    const std::string layer_row =
        RowColumn("service_policy", "srvid", Field(rows, row, "srvid"), "");
    RequireGood(ServiceLayerProblem(slayer), layer_row + "slayer", slayer);
    form_matches();
    Write("vid:" + vid + "\n");
    Write("slayer:" + slayer + "\n");
    if (slayer.find("L7") != std::string::npos) {
      RunL7Step(loader, vid, time_name, layer_row + "vid");
      std::fputs(
          "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&\n\n"
          "\n",
          stdout);
    } else if (slayer.find("port") != std::string::npos) {
      std::vector<GeneralRuleLoader::ItemPort> ports = loader.ID2Port(vid);
      // A port reference that finds nothing would leave the rules out.
      if (ports.empty()) {
        RequireGood(DanglingProblem("port_segment", "pid"), layer_row + "vid",
                    vid);
      }
      const std::vector<txstate::OriginRow> layer = {
          ServicePolicyRow(rows.get(), row), {"port_segment", "pid", vid, {}}};
      std::printf("%s\n", kPortRule);
      std::printf("enter else if(str_slayer.find('port') != string::npos)\n");
      port_layer = true;
      if (!destinations.empty()) {
        for (const Destination& destination : destinations) {
          for (const auto& port : ports) {
            Write("enter for port\nport =" + port.port + "\n");
            AuthLine(auth);
            loader.items.push_back(
                UserItem(shape, destination, port.port, port.protocol));
            loader.items.back().origin =
                ItemOrigin(loader, destination, layer, time_name);
          }
        }
      } else {
        for (const auto& port : ports) {
          Write("enter for port\n$$$$$$$$$$$$$$$$$$$port:" + port.port + "\n");
          AuthLine(auth);
          loader.items.push_back(
              UserItem(shape, Destination{}, port.port, port.protocol));
          loader.items.back().origin =
              ItemOrigin(loader, Destination{}, layer, time_name);
        }
      }
      std::printf("%s\n\n\n", kPortRule);
    } else if (!HasAddressRow(addresses, vid)) {
      // An ip row whose segment does not exist drops out of the address
      // statement: its destination would be missing.
      RequireGood(DanglingProblem("ip_segment", "ipid"), layer_row + "vid",
                  vid);
    }
  }
  if (!port_layer) {
    form_matches();
    if (!destinations.empty()) {
      AuthLine(auth);
      for (const Destination& destination : destinations) {
        loader.items.push_back(UserItem(shape, destination, "", ""));
        loader.items.back().origin =
            ItemOrigin(loader, destination, {}, time_name);
      }
    }
  }
}
