#pragma once
// Hostile load for servers under test: many idle connections, whether a
// connection was closed at once, and how much CPU a process used.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelm::testkit {

// A connected socket to 127.0.0.1:port; -1 when it could not be made.
inline int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that send nothing, as a crowd of slow or hostile clients would.
struct IdleConnections {
  std::vector<int> fds;
  // Opens up to n; stops at the first that cannot be made.
  IdleConnections(int port, int n) {
    fds.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
      int fd = dialLoopback(port);
      if (fd < 0) break;
      fds.push_back(fd);
    }
  }
  ~IdleConnections() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // How many the peer has closed (end of file or reset) after wait.
  int closedByPeer(std::chrono::milliseconds wait) const {
    std::this_thread::sleep_for(wait);
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLIN, 0});
    if (::poll(ps.data(), ps.size(), 0) <= 0) return 0;
    int closed = 0;
    for (auto& p : ps) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char c;
      if (::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    return closed;
  }
};

// Whether the peer closes a fresh connection within wait without answering.
inline bool closedAtOnce(int port, std::chrono::milliseconds wait) {
  int fd = dialLoopback(port);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  if (::poll(&p, 1, int(wait.count())) > 0) {
    char c;
    closed = ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  ::close(fd);
  return closed;
}

// CPU time (user and system) a process used so far; this one with pid 0.
inline std::chrono::milliseconds cpuTime(int pid = 0) {
  if (pid == 0) {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return int64_t(t.tv_sec) * 1000 + t.tv_usec / 1000; };
    return std::chrono::milliseconds(ms(u.ru_utime) + ms(u.ru_stime));
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto paren = all.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream in(all.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 14 and 15 of the file; the text after ")" starts at field 3.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / (hz > 0 ? hz : 100));
}

// The highest descriptor this process has open now.
inline int highestDescriptor() {
  int top = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    top = std::max(top, std::atoi(e.path().filename().c_str()));
  return top;
}

}  // namespace kelm::testkit
