#include "kelm/tunnel/agentkeeper.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kelm/route/route.hpp"
#include "kelm/tunnel/cloudflared.hpp"

namespace kelm::tunnel {
namespace {

using namespace std::chrono_literals;

void toStderr(std::string_view b) {
  std::fwrite(b.data(), 1, b.size(), stderr);
  std::fflush(stderr);
}

void line(const std::string& l) { toStderr(l + "\n"); }

}  // namespace

std::shared_ptr<Keeper> NewRouteKeeper(const std::string& home, const std::string& self,
                                       std::shared_ptr<std::atomic<int>> port) {
  auto k = std::make_shared<Keeper>();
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
    return EnsureCloudflared(line, home);
  };
  k->start = [home, self, mode, modeMu, port](const std::string& program) {
    std::vector<std::string> args;
    std::string m;
    {
      std::lock_guard lk(*modeMu);
      m = *mode;
    }
    if (program != self) args = {"tunnel", "--url", fmt::format("http://127.0.0.1:{}", port->load())};
    else args = {m == "tailscale" ? "__tailscale" : "__relay", "--to", fmt::format("127.0.0.1:{}", port->load())};
    return startTunnel(program, args, tunnelLogPath(home, port->load()), toStderr, nullptr);
  };
  k->look = lookUp;
  return k;
}

void RunRouteKeeper(std::shared_ptr<Keeper> k, const std::string& home, int port, int adoptPID,
                    const std::string& tunnelURL, bool start) {
  std::shared_ptr<Exit> exit;
  if (adoptPID > 0) {
    std::string url = route::FindTunnelURL(tunnelURL);
    auto [child, e] = adoptTunnel(adoptPID, url, 1s);
    child->logPath = tunnelLogPath(home, port);
    std::uint64_t from = 0;
    if (!url.empty()) {
      line(fmt::format("  tunnel {} (taken over: cloudflared pid {})", url, adoptPID));
      from = fileSize(child->logPath);
    }
    child->stopFollow = Signal();
    child->followed = Signal();
    auto watch = std::make_shared<Watch>(toStderr, [child](const std::string& u) { child->setURL(u); });
    watch->done = !url.empty();
    std::thread([child, watch, from] {
      followLog(child->logPath, from, [watch](std::string_view b) { watch->write(b); }, 250ms, *child->stopFollow);
      child->followed->close();
    }).detach();
    k->set(child);
    exit = e;
  } else if (start) {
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

}  // namespace kelm::tunnel
