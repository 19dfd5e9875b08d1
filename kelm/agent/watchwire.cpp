#include "kelm/agent/watchwire.hpp"

#include <filesystem>
#include <thread>

#include "kelm/agent/log.hpp"
#include "kelm/home/home.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::agent {

std::shared_ptr<watch::Tmux> WatchRunner(const mux::Multiplexer& m) {
  if (m.ID() != "tmux") return std::make_shared<watch::NoTmux>();
  std::vector<std::string> prefix;
  if (const auto* t = mux::as<mux::Tmux>(m); t && !t->SocketName().empty()) prefix = {"-L", t->SocketName()};
  return std::make_shared<restore::Exec>(m.Command(), prefix);
}

std::shared_ptr<watch::Watcher> NewWatcher(const mux::Multiplexer& m) {
  namespace fs = std::filesystem;
  watch::Options o;
  o.tmux = WatchRunner(m);
  if (const auto* t = mux::as<mux::Tmux>(m)) o.Socket = t->ServerSocket(mux::Ctx().with_timeout(std::chrono::seconds(5)));
  fs::path h = home::Dir();
  o.GateFile = (h / "orch" / "gates.json").string();
  o.SpoolDir = (h / "hook-spool").string();
  o.DroppedFile = (h / "hook-last" / "dropped.log").string();
  o.Logf = [](const std::string& line) { logline(line); };
  o.Psmux = m.ID() == "psmux";
  return watch::New(std::move(o));
}

void FollowAwake(std::shared_ptr<watch::Watcher> w, std::shared_ptr<AwakeControl> control) {
  std::thread([w = std::move(w), control = std::move(control)] {
    while (true) {
      auto sub = w->Subscribe();
      control->Apply();
      control->Watch(std::stop_token{}, [q = sub.queue](std::stop_token st) { return q->next(st) != nullptr; });
      sub.cancel();
    }
  }).detach();
}

}  // namespace kelm::agent
