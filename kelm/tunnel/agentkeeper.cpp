/*
 * Equips the keeper of the agent's tunnel child and gives it its first child. The binary hook
 * picks the program for the current route and leaves its choice in a shared mode, which the start
 * hook reads to build the arguments, so binary has to run before start. ChildOrigin reads those
 * arguments back from a running process, so flags and address form must stay in step with start.
 * RunRouteKeeper sets the first child before the keeper's loop begins on a detached thread.
 */
#include "kelm/tunnel/agentkeeper.hpp"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kelm/proc/proc.hpp"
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
                                       std::shared_ptr<std::atomic<int>> port, std::shared_ptr<RouteOrigin> origin) {
  auto k = std::make_shared<Keeper>();
  // What binary chose, for start: both run on the keeper's task or before it.
  auto mode = std::make_shared<std::string>("cloudflare");
  auto modeMu = std::make_shared<std::mutex>();
  k->binary = [home, self, mode, modeMu] {
    route::Effect e = route::Effective(home);
    if (!e.note.empty()) line("  route: " + e.note + " -- using a Cloudflare quick tunnel");
    // Relay and tailscale run this program itself, so with an empty self the choice falls through
    // to cloudflared.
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
  // program is compared with self to tell the two kinds of child apart.
  k->start = [home, self, mode, modeMu, port, origin](const std::string& program) {
    std::vector<std::string> args;
    std::string m;
    {
      std::lock_guard lk(*modeMu);
      m = *mode;
    }
    // Read at each start, so a restarted child is pointed at the port in force then.
    int to = origin->port.load();
    // Set before the launch, so it is in place when the child's first visitor arrives.
    origin->edge = program != self;
    if (program != self) args = {"tunnel", "--url", fmt::format("http://127.0.0.1:{}", to)};
    else args = {m == "tailscale" ? "__tailscale" : "__relay", "--to", fmt::format("127.0.0.1:{}", to)};
    return startTunnel(program, args, tunnelLogPath(home, port->load()), toStderr, nullptr);
  };
  k->look = lookUp;
  return k;
}

std::optional<ChildPointing> ChildOrigin(int pid) {
  auto args = proc::Args(pid);
  if (!args) return std::nullopt;
  bool ours = false;
  // The whole list is scanned first, so the answer does not depend on where the subcommand stands.
  for (const auto& a : *args) ours = ours || a == "__relay" || a == "__tailscale";
  for (std::size_t i = 0; i + 1 < args->size(); ++i) {
    const std::string& flag = (*args)[i];
    if (flag != "--url" && flag != "--to") continue;
    std::string_view v = (*args)[i + 1];
    if (v.starts_with("http://")) v.remove_prefix(7);
    if (!v.starts_with("127.0.0.1:")) return std::nullopt;
    v.remove_prefix(10);
    int port = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (ec != std::errc() || p != v.data() + v.size() || port <= 0 || port > 65535) return std::nullopt;
    return ChildPointing{port, !ours};
  }
  return std::nullopt;
}

void RunRouteKeeper(std::shared_ptr<Keeper> k, const std::string& home, int port, int adoptPID,
                    const std::string& tunnelURL, bool start) {
  std::shared_ptr<Exit> exit;
  if (adoptPID > 0) {
    std::string url = route::FindTunnelURL(tunnelURL);
    auto [child, e] = adoptTunnel(adoptPID, url, 1s);
    child->logPath = tunnelLogPath(home, port);
    std::uint64_t from = 0;
    // With a known address, following starts at the log's present end and the watch is already
    // done. Without one, the log is read from its beginning to find the address.
    if (!url.empty()) {
      line(fmt::format("  tunnel {} (taken over: cloudflared pid {})", url, adoptPID));
      from = fileSize(child->logPath);
    }
    child->stopFollow = Signal();
    child->followed = Signal();
    auto watch = std::make_shared<Watch>(toStderr, [child](const std::string& u) { child->setURL(u); });
    watch->done = !url.empty();
    // The thread shares ownership of child and watch, since it outlives this function.
    std::thread([child, watch, from] {
      followLog(child->logPath, from, [watch](std::string_view b) { watch->write(b); }, 250ms, *child->stopFollow);
      child->followed->close();
    }).detach();
    k->set(child);
    exit = e;
  } else if (start) {
    std::string program = k->binary();
    if (program.empty()) {
      line(std::string(kNoRouteLine));
    } else if (auto s = k->start(program); !s) {
      line(std::string(kNotStartedLine) + s.error().message() + " -- trying again shortly");
    } else {
      k->set(s->first);
      exit = s->second;
    }
  }
  // exit is null when no child was started or taken over.
  std::thread([k, exit] { k->run(exit); }).detach();
}

}  // namespace kelm::tunnel
