#pragma once
// Loopback sockets on ports the system chose, held while the object lives:
// a port found free and closed again is soon someone else's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelm::testkit {

// Binds fd to a port of the system's choosing on 127.0.0.1; the port, or 0.
inline int bindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// A port on which nothing listens: bound, never listening, so that a
// connection to it is refused and nobody else can take it meanwhile.
struct DeadPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = bindLoopback(fd);
  DeadPort() = default;
  ~DeadPort() {
    if (fd >= 0) ::close(fd);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
};

// A loopback listener that takes connections (the kernel completes them) and
// never answers: a peer that hangs.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int p = bindLoopback(fd);
    if (p > 0 && ::listen(fd, 64) == 0) port = p;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

}  // namespace kelm::testkit
