#include "kelm/state/state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/home/home.hpp"
#include "kelm/proc/proc.hpp"

namespace kelm::state {

Json Agent::to_json() const {
  Json j;
  j["pid"] = pid;
  if (tunnelPid) j["tunnelPid"] = tunnelPid;
  j["port"] = port;
  j["token"] = token;
  if (!url.empty()) j["url"] = url;
  if (!link.empty()) j["link"] = link;
  j["session"] = session;
  j["startedAt"] = startedAt;
  if (!runtime.empty()) j["runtime"] = runtime;
  if (!version.empty()) j["version"] = version;
  return j;
}

Agent Agent::from_json(const Json& j) {
  Agent a;
  auto num = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
  };
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  a.pid = int(num("pid"));
  a.tunnelPid = int(num("tunnelPid"));
  a.port = int(num("port"));
  a.token = str("token");
  a.url = str("url");
  a.link = str("link");
  a.session = str("session");
  a.startedAt = num("startedAt");
  a.runtime = str("runtime");
  a.version = str("version");
  return a;
}

std::string Path() { return home::Dir() + "/agent.json"; }

std::optional<Agent> Read() {
  auto j = read_json(Path());
  if (!j || !j->is_object()) return std::nullopt;
  return Agent::from_json(*j);
}

Result<> Write(const Agent& a) {
  if (auto r = make_dirs(home::Dir(), 0755); !r) return r;
  // Indented, without a final newline, as every reader of the record expects.
  return write_file_atomic(Path(), a.to_json().dump(2), 0600);
}

void Clear() { ::unlink(Path().c_str()); }

bool Answers(int port, const std::string& token, std::chrono::milliseconds limit) {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
  req.headers = {{"x-varlith-token", token}};
  req.timeout = limit;
  auto r = http::send(req);
  return r && r->status == 200;
}

bool Healthy(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::max<long long>(0, ms.count()));
  };
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static constexpr std::string_view ask = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got;
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == ssize_t(ask.size())) {
      char buf[256];
      while (got.size() < 12) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left()) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
      }
    }
    ok = got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200");
  }
  ::close(fd);
  return ok;
}

bool IsAgent(int pid) {
  if (pid <= 0) return false;
  auto args = proc::Args(pid);
  if (!args) return false;
  for (const auto& a : *args)
    if (a == "__agent") return true;
  return false;
}

std::optional<Agent> Running() {
  auto a = Read();
  if (!a) return std::nullopt;
  bool alive = a->pid > 0 && proc::Probe(a->pid) == proc::kAlive && IsAgent(a->pid);
  if (alive && Answers(a->port, a->token, std::chrono::seconds(3))) return a;
  // A slow agent is still the share: its record goes only with its process.
  if (!alive) Clear();
  return std::nullopt;
}

std::string GoodbyePath() { return home::Dir() + "/goodbye.json"; }

void NoteGoodbye(int pid, const std::string& reason, const std::string& detail) {
  if (!make_dirs(home::Dir(), 0755)) return;
  Json j;
  j["pid"] = pid;
  j["reason"] = reason;
  j["detail"] = detail;
  j["at"] = unix_millis();
  (void)write_json(GoodbyePath(), j, 0600);
}

StartLock& StartLock::operator=(StartLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StartLock> LockStart(std::chrono::milliseconds limit) {
  if (auto r = make_dirs(home::Dir(), 0755); !r) return std::unexpected(r.error());
  std::string path = home::Dir() + "/agent.json.lock";
  // Close-on-exec: the agent a start launches must not hold the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys(errno, path));
  StartLock lock;
  lock.fd_ = fd;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::sys(errno, path));
    if (std::chrono::steady_clock::now() >= deadline) return fail("another kelm is still starting a share here");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lock;
}

}  // namespace kelm::state
