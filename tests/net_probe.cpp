// Real packets for the tests, inside the namespace it is run in:
//   net_probe listen PORT...       accepts TCP connections on every address
//                                  at each PORT (and closes them) until
//                                  ended; prints "ready" once listening
//   net_probe connect SRC DST PORT MS
//                                  one TCP connection from SRC to DST:PORT;
//                                  prints "connected", "timeout" (nothing
//                                  came back within MS milliseconds) or
//                                  "refused"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A socket descriptor closed on every exit.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  // The source gives up its descriptor by going to -1, which the destructor skips. Without that, a
  // socket moved into the vector in Listen would be closed as soon as the loop's local went out of
  // scope.
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills *out for bind or connect and returns false unless text is a dotted IPv4 address; names are
// not looked up. Port 0, as Connect passes for its source, lets the kernel pick a free port at
// bind.
bool Address(const char* text, int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

int Listen(int argc, char** argv) {
  std::vector<Socket> sockets;
  std::vector<pollfd> polls;
  for (int i = 2; i < argc; ++i) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // Lets bind succeed while connections of an earlier listener on the same port are still in
    // TIME_WAIT.
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any;
    Address("0.0.0.0", std::atoi(argv[i]), &any);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        listen(s.get(), 64) != 0) {
      std::fprintf(stderr, "net_probe: cannot listen on port %s: %s\n", argv[i],
                   std::strerror(errno));
      return 1;
    }
    // The descriptor number must be copied before the move, because get() returns -1 afterwards.
    polls.push_back({s.get(), POLLIN, 0});
    sockets.push_back(std::move(s));
  }
  std::printf("ready\n");
  // A piped stdout is fully buffered and the loop below blocks without an end, so without the
  // flush the reader would not see "ready".
  std::fflush(stdout);
  while (poll(polls.data(), polls.size(), -1) >= 0 || errno == EINTR) {
    for (pollfd& p : polls) {
      if ((p.revents & POLLIN) == 0) continue;
      int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  }
  return 1;
}

int Connect(char** argv) {
  sockaddr_in src, dst;
  if (!Address(argv[2], 0, &src) ||
      !Address(argv[3], std::atoi(argv[4]), &dst)) {
    std::fprintf(stderr, "net_probe: bad address\n");
    return 2;
  }
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait is bounded by the
  // poll below, not by the kernel's own retries.
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    std::fprintf(stderr, "net_probe: cannot bind %s: %s\n", argv[2],
                 std::strerror(errno));
    return 2;
  }
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    std::printf("connected\n");
    return 0;
  }
  if (errno != EINPROGRESS) {
    if (errno == ECONNREFUSED) {
      std::printf("refused\n");
    } else {
      std::printf("error %s\n", std::strerror(errno));
    }
    // The outcome is in the printed word, so even a refusal exits 0; 2 is kept for a bad address,
    // a failed bind or a wrong call.
    return 0;
  }
  pollfd p = {s.get(), POLLOUT, 0};
  int ready = poll(&p, 1, std::atoi(argv[5]));
  if (ready == 0) {
    std::printf("timeout\n");
    return 0;
  }
  int error = 0;
  socklen_t len = sizeof error;
  // POLLOUT or an error event says that the attempt has ended, not how. SO_ERROR holds the result:
  // 0 for an open connection, ECONNREFUSED when the peer answered with a reset.
  getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (error == 0) {
    std::printf("connected\n");
  } else if (error == ECONNREFUSED) {
    std::printf("refused\n");
  } else {
    std::printf("error %s\n", std::strerror(error));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "listen") return Listen(argc, argv);
  // Exactly six arguments, so Connect can read up to argv[5] without a check of its own.
  if (argc == 6 && std::string(argv[1]) == "connect") return Connect(argv);
  std::fprintf(stderr,
               "usage: net_probe listen PORT... | connect SRC DST PORT MS\n");
  return 2;
}
