#include "kelm/agent/routewire.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kelm/home/home.hpp"
#include "kelm/route/api.hpp"
#include "kelm/route/route.hpp"
#include "kelm/tunnel/cloudflared.hpp"

namespace kelm::agent {
namespace {

using namespace std::chrono_literals;

void toStderr(std::string_view b) {
  std::fwrite(b.data(), 1, b.size(), stderr);
  std::fflush(stderr);
}

void line(const std::string& l) { toStderr(l + "\n"); }

std::string selfPath() {
  if (const char* s = std::getenv("VARLITH_SELF"); s && *s) return s;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

}  // namespace

RouteWiring wireRoute(ProxyOptions& po, const Options& o, bool withRoute) {
  RouteWiring rw;
  rw.handover = std::make_shared<tunnel::Handover>(o.token);
  po.Handover = rw.handover;
  if (!withRoute) {
    po.Route = std::make_shared<route::RouteAPI>(std::nullopt);
    return rw;
  }
  auto k = std::make_shared<tunnel::Keeper>();
  std::string home = home::Dir();
  std::string self = selfPath();
  // What binary chose, for start: both run on the keeper's task or before it.
  auto mode = std::make_shared<std::string>("cloudflare");
  auto modeMu = std::make_shared<std::mutex>();
  k->binary = [home, self, mode, modeMu] {
    route::Effect e = route::Effective(home);
    if (!e.note.empty()) line("  route: " + e.note + " -- using a Cloudflare quick tunnel");
    if ((e.mode == "relay" || e.mode == "tailscale") && !self.empty()) {
      std::lock_guard lk(*modeMu);
      *mode = e.mode;
      return self;
    }
    {
      std::lock_guard lk(*modeMu);
      *mode = "cloudflare";
    }
    return tunnel::EnsureCloudflared(line, home);
  };
  auto port = rw.port;
  k->start = [home, self, mode, modeMu, port](const std::string& program) {
    std::vector<std::string> args;
    std::string m;
    {
      std::lock_guard lk(*modeMu);
      m = *mode;
    }
    if (program != self) args = {"tunnel", "--url", fmt::format("http://127.0.0.1:{}", port->load())};
    else args = {m == "tailscale" ? "__tailscale" : "__relay", "--to", fmt::format("127.0.0.1:{}", port->load())};
    return tunnel::startTunnel(program, args, tunnel::tunnelLogPath(home, port->load()), toStderr, nullptr);
  };
  k->look = tunnel::lookUp;
  rw.keeper = k;
  po.Tunnel = [k] { return k->status(); };
  route::RouteControl rc;
  rc.Home = home;
  rc.Cycle = [k] { k->cycle(); };
  rc.Status = [k] { return k->status(); };
  rc.TailnetOf = route::Detect;
  po.Route = std::make_shared<route::RouteAPI>(rc);
  return rw;
}

void startRoute(RouteWiring& rw, const Options& o, int port) {
  rw.port->store(port);
  auto k = rw.keeper;
  if (!k) return;
  std::shared_ptr<tunnel::Exit> exit;
  if (o.adoptPID > 0) {
    std::string url = route::FindTunnelURL(o.tunnelURL);
    auto [child, e] = tunnel::adoptTunnel(o.adoptPID, url, 1s);
    child->logPath = tunnel::tunnelLogPath(home::Dir(), port);
    std::uint64_t from = 0;
    if (!url.empty()) {
      line(fmt::format("  tunnel {} (taken over: cloudflared pid {})", url, o.adoptPID));
      from = tunnel::fileSize(child->logPath);
    }
    child->stopFollow = tunnel::Signal();
    child->followed = tunnel::Signal();
    auto watch = std::make_shared<tunnel::Watch>(toStderr, [child](const std::string& u) { child->setURL(u); });
    watch->done = !url.empty();
    std::thread([child, watch, from] {
      tunnel::followLog(child->logPath, from, [watch](std::string_view b) { watch->write(b); }, 250ms,
                        *child->stopFollow);
      child->followed->close();
    }).detach();
    k->set(child);
    exit = e;
  } else if (o.tunnel) {
    std::string program = k->binary();
    if (program.empty()) {
      line("  no tunnel -- serving locally only for now; trying again shortly");
    } else if (auto s = k->start(program); !s) {
      line("  could not start cloudflared: " + s.error().message() + " -- trying again shortly");
    } else {
      k->set(s->first);
      exit = s->second;
    }
  }
  std::thread([k, exit] { k->run(exit); }).detach();
}

}  // namespace kelm::agent
