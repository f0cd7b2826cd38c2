// The benchmarks' gateway: a policy database of their own on the private
// server, a TARVEX_ROOT with settings and stub programs, and the policies
// that the login and static filter benchmarks load.
#ifndef TARVEX_BENCH_FIXTURE_H_
#define TARVEX_BENCH_FIXTURE_H_

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

namespace bench {

// A database with a unique name, made from the schema file, dropped (and
// its connection closed) on destruction.
class BenchDatabase {
 public:
  // nullptr with *why when the server at `socket` cannot be used. `tag`
  // tells apart the databases of one process (txbench_<pid>_<tag>).
  static std::unique_ptr<BenchDatabase> Create(const std::string& socket,
                                               const std::string& schema_path,
                                               std::string* why,
                                               const std::string& tag = "");
  ~BenchDatabase();
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& socket() const { return socket_; }

  // Runs one or more statements; false with the server's message in *why.
  bool Exec(const std::string& sql, std::string* why);

  // Runs one statement and appends its rows (NULL as "") to *rows; false
  // with the server's message in *why.
  bool Query(const std::string& sql,
             std::vector<std::vector<std::string>>* rows, std::string* why);

 private:
  BenchDatabase() = default;
  MYSQL* conn_ = nullptr;
  std::string name_;
  std::string socket_;
};

// A temporary directory used as TARVEX_ROOT: the database settings, the
// policy directory, stub programs for /usr/bin/tarvexmsg and
// /usr/bin/tarvex/l7rule, and the proxy settings of the login benchmark
// (web proxy on and transparent, companion module off). Removed with all it
// holds on destruction.
class BenchRoot {
 public:
  static std::unique_ptr<BenchRoot> Create(const BenchDatabase& db,
                                           std::string* why);
  ~BenchRoot();
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  const std::string& path() const { return path_; }
  // `absolute` (a gateway path) under the root.
  std::string Path(const std::string& absolute) const;
  // Writes `content` at `absolute` under the root, parents made.
  bool Write(const std::string& absolute, const std::string& content, int mode,
             std::string* why) const;

 private:
  BenchRoot() = default;
  std::string path_;
};

// The login policy for `users` monitored users u001, u002, ... (MAC lock
// on): each has 20 policy rows of one service with the time names
// "worktime,weekend", services 1-10 DROP, 11-20 ACCEPT. Each service has an
// address group of two segments (a network, negated for every second
// service, and a range) and a port group of one port; service 1's port is
// 80, so that the web proxy's port is blocked for the users. One login
// queues 20 x 2 x 2 = 80 rule lines and runs one proxy rule.
std::string LoginPolicySql(int users);
constexpr long kLoginLines = 80;

// The scale policy: the login policy's services and groups for `users`
// monitored users u0001, u0002, ... of ScaleRows(number) policy rows each
// (4 lines a row), so that the chains grow unevenly as in a real office.
std::string ScalePolicySql(int users);
// 14 rows (56 lines) for the users the scale benchmark times (the 1st and
// every 50th), between 5 and 20 rows (20-80 lines) for the others.
int ScaleRows(int number);
// The arguments of loaduserrules for scale user `number` (1-based).
std::vector<std::string> ScaleArgs(int number);

// The arguments of loaduserrules for user `number` (1-based).
std::vector<std::string> LoginArgs(int number);

// `rows` active ip_filter rows cycling through four shapes: address lists,
// port lists and ranges, logging on three of four, a time window on one of
// four. Every four rows give 20 rule lines.
//
// With `windows` > 0, the odd rows instead carry one of that many time
// windows (w1, w2, ..., added to time_segment), and the even rows none: half
// of the rows timed, the same lines per row.
std::string StaticFilterSql(int rows, int windows = 0);
constexpr long kStaticLinesPerFourRows = 20;

}  // namespace bench

#endif  // TARVEX_BENCH_FIXTURE_H_
