// A database server stand-in for fault injection: a Unix socket that the
// plug-in's settings can name instead of the real server's. It forwards the
// MySQL protocol to the real server unchanged, logs every statement that
// passes, and on request plays a server that stops, or one that accepts
// connections and never answers.
#ifndef TARVEX_TESTS_SUPPORT_DB_PROXY_H_
#define TARVEX_TESTS_SUPPORT_DB_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace txtest {

class DbProxy {
 public:
  enum class Mode {
    kForward,    // relay everything to the real server
    kMute,       // accept connections, never send a byte
    kMuteLogin,  // relay the login, then never answer a command
    kStopped,    // a killed server: its socket is there, connects refused
  };

  // Listens on a socket of its own (socket()) and relays to the server at
  // `upstream`. The listening starts before the constructor returns.
  explicit DbProxy(std::string upstream, Mode mode = Mode::kForward);
  // Closes every connection and the socket, and joins the relay thread.
  ~DbProxy();
  DbProxy(const DbProxy&) = delete;
  DbProxy& operator=(const DbProxy&) = delete;

  const std::string& socket() const { return socket_; }

  // Plays a server that stops just before the n-th command (from 1, counted
  // over all connections; a command is any client request after the login:
  // a statement, a database selection, ...) would reach it: that command
  // gets no answer, every open connection is closed, and every later
  // connection is refused, as with a server that was killed. 0: never.
  void StopBeforeCommand(int n) { stop_before_ = n; }

  // The statements (COM_QUERY) that reached the server, in order, byte for
  // byte; a database selection shows as "USE <name>".
  std::vector<std::string> Statements() const;
  int Commands() const { return commands_; }        // commands seen so far
  int Connections() const { return connections_; }  // connections accepted
  bool Stopped() const { return stopped_; }

  // The settings text of /var/tarvex/mysql/settings that reaches database
  // `dbname` through this proxy, with the given timeouts in seconds.
  std::string SettingsText(const std::string& dbname, int connect_timeout = 2,
                           int read_timeout = 2) const;

 private:
  struct Link;
  void Loop();
  void Accept();
  void Stop();
  // Forwards what the client sent; false when the link is to be closed.
  bool FromClient(Link* link);

  const std::string upstream_;
  const Mode mode_;
  TempDir dir_;
  std::string socket_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends the loop
  std::vector<Link*> links_;
  std::thread thread_;

  std::atomic<int> stop_before_{0};
  std::atomic<int> commands_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;  // guards statements_
  std::vector<std::string> statements_;
};

// Decomposes an SQL statement into its shape and its string literals: every
// literal in single quotes (with backslash escapes and '' doubling, as the
// server reads it by default) becomes '?' in the shape, and its decoded
// value is appended to *literals. Two statements that differ only in the
// values of their literals have the same shape.
std::string StatementShape(const std::string& sql,
                           std::vector<std::string>* literals);

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_DB_PROXY_H_
