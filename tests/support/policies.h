// Policies and arguments that several end-to-end tests share.
#ifndef TARVEX_TESTS_SUPPORT_POLICIES_H_
#define TARVEX_TESTS_SUPPORT_POLICIES_H_

#include <string>
#include <vector>

namespace txtest {

// The login arguments of user1 at 192.168.1.10 with a MAC.
inline const std::vector<std::string> kUser1 = {
    "-u", "user1", "-p", "192.168.1.10", "-m", "00:11:22:33:44:55"};

// user1 under policy control with the user loader's worked example: "web
// worktime DROP 1", web being ports 80 and 443 (a group) to 10.1.0.0/16.
inline constexpr char kWebAtWorkPolicy[] =
    "INSERT INTO account VALUES ('user1', 'on', 'on', '1');"
    "INSERT INTO user_policy (user, service, time, action) VALUES "
    "('user1', 'web', 'worktime', 'DROP');"
    "INSERT INTO service VALUES (1, 'web');"
    "INSERT INTO service_policy VALUES (1, 'ip', '7'), (1, 'port', '3');"
    "INSERT INTO ip_segment VALUES ('7', '0', '0', '10.1.0.0/16');"
    "INSERT INTO port_segment VALUES ('3', 'g', 'tcp', '80'), "
    "('3', 'g', 'tcp', '443');"
    "INSERT INTO time_segment VALUES ('1', 'worktime', '08:00-18:00', "
    "'1,2,3,4,5')";

// user1 under policy control: "web" (an address and a port group: two
// rules; its port 80 also blocks the web proxy) and "apps" (a layer-7
// group of two applications: schedule rows instead of rules), both dropped
// at work.
inline constexpr char kWebAndAppsPolicy[] =
    "INSERT INTO account VALUES ('user1', 'on', 'on', '1');"
    "INSERT INTO user_policy (user, service, time, action) VALUES "
    "('user1', 'web', 'worktime', 'DROP'), ('user1', 'apps', 'worktime', "
    "'DROP');"
    "INSERT INTO service VALUES (1, 'web'), (2, 'apps');"
    "INSERT INTO service_policy VALUES (1, 'ip', '7'), (1, 'port', '3'),"
    " (2, 'L7', 'grp');"
    "INSERT INTO ip_segment VALUES ('7', '0', '0', '10.1.0.0/16');"
    "INSERT INTO port_segment VALUES ('3', NULL, NULL, NULL),"
    " ('80', '3', 'tcp', '80'), ('443', '3', 'tcp', '443');"
    "INSERT INTO L7_segment VALUES ('grp', 'NULL', 'group', '0'),"
    " ('f', 'grp', 'ftp', '1'), ('s', 'grp', 'ssh', '0');"
    "INSERT INTO time_segment VALUES ('1', 'worktime', '08:00-18:00', "
    "'1,2,3,4,5')";

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_POLICIES_H_
