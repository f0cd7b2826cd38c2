// A system log socket of a test's own: a datagram socket bound at
// ROOT/dev/log, where the plug-in sends its lines when TARVEX_ROOT=ROOT.
#ifndef TARVEX_TESTS_SUPPORT_SYSLOG_LISTENER_H_
#define TARVEX_TESTS_SUPPORT_SYSLOG_LISTENER_H_

#include <map>
#include <string>
#include <vector>

namespace txtest {

class SyslogListener {
 public:
  // Binds ROOT/dev/log (the folder made if missing); fails the test when
  // it cannot.
  explicit SyslogListener(const std::string& root);
  ~SyslogListener();
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  // Every datagram received so far and not yet taken, in order.
  std::vector<std::string> Take();

 private:
  std::string path_;
  int fd_ = -1;
};

// The key=value fields after "sysrulesloader[PID]: " of one line, values
// unquoted ("\"a b\"" gives a b, "\\\"" a quote); empty when the line has
// no such head.
std::map<std::string, std::string> SyslogFields(const std::string& line);

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_SYSLOG_LISTENER_H_
