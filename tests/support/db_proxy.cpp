// The fault-injecting database proxy of the tests.
#include "tests/support/db_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace txtest {
namespace {

// Relays MySQL traffic between test clients and a real server over Unix sockets, on one background
// thread built around poll(). Loop() accepts connections and passes replies back as raw bytes,
// while FromClient() reassembles client packets so that commands can be counted, logged, withheld
// or used to trigger a stop. Once the thread runs, it alone uses the links and the listener until
// the destructor joins it, so they need no lock. Other threads see its progress through atomics
// and the mutex-guarded statement log.
constexpr unsigned char kComQuit = 0x01;
constexpr unsigned char kComInitDb = 0x02;
constexpr unsigned char kComQuery = 0x03;

// Writes all of `data`; false when the peer has gone.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send() may take only part of the data, so the loop advances past what went out. MSG_NOSIGNAL
    // turns a vanished peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

// One client connection and, unless the proxy is mute, its connection to
// the real server.
struct DbProxy::Link {
  int client = -1;
  int server = -1;
  std::string pending;  // client bytes not yet forming a whole packet
  bool muted = false;   // nothing more is forwarded in either direction
  ~Link() {
    CloseFd(&client);
    CloseFd(&server);
  }
};

DbProxy::DbProxy(std::string upstream, Mode mode)
    : upstream_(std::move(upstream)), mode_(mode) {
  socket_ = dir_.path() + "/proxy.sock";
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL, so a length equal to the array size is
  // already too long.
  if (socket_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << socket_;
    return;
  }
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot listen on " << socket_ << ": "
                  << std::strerror(errno);
    CloseFd(&listener_);
    return;
  }
  // Binding first and closing the listener afterwards leaves a socket file that refuses connects.
  // The thread must not be running yet, since Stop() changes links_ and listener_ without a lock.
  if (mode_ == Mode::kStopped) Stop();
  thread_ = std::thread([this] { Loop(); });
}

DbProxy::~DbProxy() {
  if (thread_.joinable()) {
    char byte = 0;
    // The loop waits in poll() without a timeout, so this byte is what wakes it to return; without
    // it the join could wait forever.
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (Link* link : links_) delete link;
  links_.clear();
  CloseFd(&listener_);
  CloseFd(&wake_[0]);
  CloseFd(&wake_[1]);
}

std::vector<std::string> DbProxy::Statements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statements_;
}

std::string DbProxy::SettingsText(const std::string& dbname,
                                  int connect_timeout, int read_timeout) const {
  return "SOCKET=" + socket_ + "\nDBNAME=" + dbname +
         "\nUSERNAME=root\nCONNECT_TIMEOUT=" + std::to_string(connect_timeout) +
         "\nREAD_TIMEOUT=" + std::to_string(read_timeout) +
         "\nWRITE_TIMEOUT=" + std::to_string(read_timeout) + "\n";
}

// Frees every link, including the one whose packet is being handled, so a caller must not touch
// its Link afterwards. stopped_ is how Loop() learns of this.
void DbProxy::Stop() {
  stopped_ = true;
  CloseFd(&listener_);  // the socket file stays: connects are refused
  for (Link* link : links_) delete link;
  links_.clear();
}

void DbProxy::Accept() {
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ++connections_;
  Link* link = new Link;
  link->client = client;
  if (mode_ != Mode::kMute) {
    link->server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, upstream_.c_str(),
                 sizeof address.sun_path - 1);
    if (link->server < 0 ||
        ::connect(link->server, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) != 0) {
      delete link;  // the client sees the connection closed
      return;
    }
  }
  links_.push_back(link);
}

bool DbProxy::FromClient(Link* link) {
  char chunk[65536];
  ssize_t n = ::read(link->client, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  // The bytes are read before being dropped because unread data would make poll() return at once,
  // again and again.
  if (link->server < 0 || link->muted) return true;  // swallowed
  link->pending.append(chunk, static_cast<size_t>(n));
  while (link->pending.size() >= 4) {
    const unsigned char* head =
        reinterpret_cast<const unsigned char*>(link->pending.data());
    // The header is a three-byte little-endian payload length and a sequence number. For the query
    // SELECT 1 it is 09 00 00 00: one command byte plus eight characters, so 13 bytes must be
    // pending before the packet is handled.
    size_t length = head[0] | (head[1] << 8) | (head[2] << 16);
    unsigned char sequence = head[3];
    if (link->pending.size() < 4 + length) break;
    // A packet numbered 0 from the client starts a command; the login's
    // packets carry higher numbers.
    if (sequence == 0 && length >= 1 && head[4] != kComQuit) {
      int number = ++commands_;
      // With stop_before_ at 3, commands 1 and 2 are forwarded and the third stops the proxy
      // before it is logged or sent. `link` is already deleted when this returns.
      if (stop_before_ > 0 && number >= stop_before_) {
        Stop();
        return true;
      }
      std::string body = link->pending.substr(5, length - 1);
      if (head[4] == kComQuery || head[4] == kComInitDb) {
        std::lock_guard<std::mutex> lock(mutex_);
        statements_.push_back(head[4] == kComQuery ? body : "USE " + body);
      }
      if (mode_ == Mode::kMuteLogin) {
        link->muted = true;
        link->pending.clear();
        return true;
      }
    }
    if (!WriteAll(link->server, link->pending.data(), 4 + length)) {
      return false;
    }
    link->pending.erase(0, 4 + length);
  }
  return true;
}

void DbProxy::Loop() {
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    // A copy, because Accept() and removals change links_ while the entries of `fds` must keep
    // matching the links they were built from.
    std::vector<Link*> polled = links_;
    for (Link* link : polled) {
      fds.push_back({link->client, POLLIN, 0});
      if (link->server >= 0) fds.push_back({link->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    size_t at = 1;
    if (listener_ >= 0) {
      if (fds[at].revents & POLLIN) Accept();
      ++at;
    }
    for (Link* link : polled) {
      if (stopped_) break;  // Stop() has closed every link
      bool keep = true;
      // A link takes one slot in `fds`, or two with a server. `at` must pass both even when the
      // link is being dropped, or later links would get the wrong events.
      if (fds[at++].revents != 0) keep = FromClient(link);
      // FromClient() may have freed this link through Stop(), so this check has to come before
      // link->server is read.
      if (stopped_) break;
      if (link->server >= 0) {
        if (keep && fds[at].revents != 0) {
          char chunk[65536];
          ssize_t n = ::read(link->server, chunk, sizeof chunk);
          if (n <= 0 && !(n < 0 && errno == EINTR)) {
            keep = false;
          } else if (n > 0 && !link->muted) {
            keep = WriteAll(link->client, chunk, static_cast<size_t>(n));
          }
        }
        ++at;
      }
      if (!keep) {
        std::erase(links_, link);
        delete link;
      }
    }
  }
}

// Copies text outside quotes and decodes text inside them in one pass. For example, a='it''s' AND
// b='x' gives the shape a=? AND b=? and appends it's and x to `literals`, after whatever it
// already holds.
std::string StatementShape(const std::string& sql,
                           std::vector<std::string>* literals) {
  std::string shape;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c != '\'') {
      shape.push_back(c);
      ++i;
      continue;
    }
    std::string value;
    ++i;
    bool closed = false;
    while (i < sql.size()) {
      char d = sql[i];
      // Escapes are tested before quotes so that \' does not end the literal. A backslash at the
      // very end of the text has nothing to escape and is kept as an ordinary character.
      if (d == '\\' && i + 1 < sql.size()) {
        char e = sql[i + 1];
        switch (e) {
          case '0':
            value.push_back('\0');
            break;
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          case 'b':
            value.push_back('\b');
            break;
          case 'Z':
            value.push_back('\x1a');
            break;
          default:
            value.push_back(e);
            break;
        }
        i += 2;
      } else if (d == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
        value.push_back('\'');
        i += 2;
      } else if (d == '\'') {
        closed = true;
        ++i;
        break;
      } else {
        value.push_back(d);
        ++i;
      }
    }
    // An unclosed literal keeps the statement's shape unlike any other.
    shape += closed ? "?" : "?<unclosed>";
    literals->push_back(std::move(value));
  }
  return shape;
}

}  // namespace txtest
