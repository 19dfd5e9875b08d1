#pragma once
// A raw HTTP client for streams: sends one request as it is written, then
// reads what arrives (server-sent events, chunked bodies) with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kelm::testkit {

// A raw HTTP client: sends one request, then reads what arrives.
class RawClient {
 public:
  RawClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    (void)::write(fd_, request.data(), request.size());
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until the text seen so far holds want, the peer closes, or 5 s pass.
  bool read_until(const std::string& want, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        eof = true;
        return got.find(want) != std::string::npos;
      }
      got.append(buf, std::size_t(n));
    }
    return true;
  }
  // More of the request, as a slow link brings it.
  bool send(const std::string& bytes) {
    // A peer that closed gives an error, never SIGPIPE.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  void shrink_buffer() {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  std::string got;
  bool eof = false;

 private:
  int fd_ = -1;
};

}  // namespace kelm::testkit
