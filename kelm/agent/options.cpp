#include "kelm/agent/options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/base/log.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::agent {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <typename T>
T number(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

}  // namespace

const char* helpText() {
  return "varlith-tunnel -- mobile terminal over ttyd + tmux\n"
         "\n"
         "  --mux <name>          tmux | zellij | psmux | none | auto  (default: auto)\n"
         "  --command <cmd>       program to run when --mux none        (default: $SHELL)\n"
         "  --session, -s <name>  session opened by default            (default: default)\n"
         "  --port, -p <n>        port for the web UI                  (default: 7681)\n"
         "  --ttyd-port <n>       loopback port for ttyd               (default: port + 1)\n"
         "  --bind <host>         address to bind the web UI to        (default: 127.0.0.1)\n"
         "                        use a Tailscale address to serve the tailnet directly\n"
         "  --tunnel              also start a Cloudflare quick tunnel\n"
         "  --adopt-tunnel <pid>  take over a cloudflared the previous agent left running\n"
         "                        instead of starting one (kelm upgrade uses this)\n"
         "  --tunnel-url <url>    that tunnel's address\n"
         "  --tunnel-job <handle> Windows: the job that tunnel is in, inherited\n"
         "  --takeover            wait for the port to be let go of, up to 10 s\n"
         "\n"
         "Authentication (both may be combined; without either, anything that reaches the\n"
         "port gets a shell):\n"
         "  --token <secret>      shared secret; visit /?k=<secret> once to get a cookie\n"
         "                        (or set VARLITH_TOKEN)\n"
         "  --access-team <team>  Cloudflare Zero Trust team, for <team>.cloudflareaccess.com\n"
         "  --access-aud <tag>    the Access application's AUD tag\n";
}

Options parseArgs(const std::vector<std::string>& args) {
  Options o;
  o.token = env("VARLITH_TOKEN");
  o.accessTeam = env("VARLITH_ACCESS_TEAM");
  o.accessAud = env("VARLITH_ACCESS_AUD");
  o.command = env("SHELL");
  if (o.command.empty()) o.command = "bash";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : (++i, std::string()); };
    if (a == "-h" || a == "--help") {
      std::fputs(helpText(), stdout);
      std::exit(0);
    } else if (a == "--mux") {
      o.mux = value();
    } else if (a == "--command") {
      o.command = value();
      if (o.mux == "auto") o.mux = "none";
    } else if (a == "--session" || a == "-s" || a == "--base") {
      o.session = value();
    } else if (a == "--port" || a == "-p") {
      o.port = number<int>(value());
    } else if (a == "--ttyd-port") {
      o.ttydPort = number<int>(value());
    } else if (a == "--bind") {
      o.bind = value();
    } else if (a == "--tunnel") {
      o.tunnel = true;
    } else if (a == "--token") {
      o.token = value();
    } else if (a == "--access-team") {
      o.accessTeam = value();
    } else if (a == "--access-aud") {
      o.accessAud = value();
    } else if (a == "--adopt-tunnel") {
      o.adoptPID = number<int>(value());
    } else if (a == "--tunnel-url") {
      o.tunnelURL = value();
    } else if (a == "--takeover") {
      o.takeover = true;
    } else if (a == "--tunnel-job") {
      o.tunnelJob = number<uint64_t>(value());
    }
  }
  return o;
}

int freePort(int fallback) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) ::close(s);
    if (traceOn()) trace("the OS did not answer about a port; falling back to " + std::to_string(fallback));
    return fallback;
  }
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

PortHold PortHold::Any() {
  PortHold h;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return h;
  int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return h;
  }
  h.fd_ = s;
  h.port_ = ntohs(a.sin_port);
  return h;
}

PortHold::PortHold(PortHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, 0)) {}

PortHold& PortHold::operator=(PortHold&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

void PortHold::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PortHold holdPortBeside(int agentPort) {
  // The agent's port given but not bound yet can be offered: the refused
  // holds stay until one fits, so the same port is not offered again.
  std::vector<PortHold> refused;
  for (int attempt = 0; attempt < 8; ++attempt) {
    PortHold h = PortHold::Any();
    if (h.port() == 0) break;
    if (h.port() != agentPort) return h;
    refused.push_back(std::move(h));
  }
  return {};
}

int ttydPortBeside(int agentPort, const std::function<int(int)>& pick) {
  int fallback = agentPort + 1;
  for (int attempt = 0; attempt < 8; ++attempt)
    if (int p = pick(fallback); p != agentPort) return p;
  return fallback;
}

std::pair<std::string, bool> resolveTtyd() {
  std::string bin = env("VARLITH_TTYD_BIN");
  struct stat st {};
  if (!bin.empty() && !(::stat(bin.c_str(), &st) != 0 && errno == ENOENT)) return {bin, true};
  if (auto found = look_path("ttyd")) return {*found, false};
  std::fputs("ttyd not found. Either:\n  scripts/sync-web.sh     # copy a pinned copy into vendor/bin\n"
             "  brew install ttyd       # macOS\n",
             stderr);
  std::exit(1);
}

std::string distDir() {
  std::string d = env("VARLITH_DIST");
  if (!d.empty()) return d;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("web/dist") : (cwd / "web" / "dist").string();
}

bool ttydListening(int port, std::chrono::milliseconds wait, const std::function<bool()>& alive) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (alive && !alive()) return false;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (s >= 0) {
      int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc == 0) {
        ok = true;
      } else if (errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
          ok = err == 0;
        }
      }
      ::close(s);
    }
    if (ok && (!alive || alive())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string listenAddress(const std::string& bind, int port) {
  if (bind.find(':') != std::string::npos) return "[" + bind + "]:" + std::to_string(port);
  return bind + ":" + std::to_string(port);
}

}  // namespace kelm::agent
