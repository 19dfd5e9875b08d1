#include "kelm/agent/watchwire.hpp"

#include <filesystem>
#include <thread>

#include "kelm/account/control.hpp"
#include "kelm/base/log.hpp"
#include "kelm/home/home.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/watch/psmux.hpp"

namespace kelm::agent {

namespace {
std::vector<std::string> socketPrefix(const mux::Multiplexer& m) {
  if (const auto* t = mux::as<mux::Tmux>(m); t && !t->SocketName().empty()) return {"-L", t->SocketName()};
  return {};
}
}  // namespace

std::shared_ptr<watch::Tmux> WatchRunner(const std::shared_ptr<mux::Multiplexer>& m) {
  if (m->ID() == "psmux") return std::make_shared<watch::ExecPsmux>(m->Command());
  return mux::RunnerFor(m);
}

void StartWatchLoop(std::shared_ptr<watch::Watcher> w, const mux::Multiplexer& m) {
  if (m.ID() != "tmux" && m.ID() != "psmux") return;
  std::thread([w = std::move(w), bin = m.Command(), prefix = socketPrefix(m)] {
    w->Run(std::stop_token{}, bin, prefix);
  }).detach();
}

void GateSettledCell::fill(File f) {
  std::lock_guard lk(mu_);
  file_ = std::move(f);
}

Result<std::string> GateSettledCell::operator()(const Json& gate) const {
  File f;
  {
    std::lock_guard lk(mu_);
    f = file_;
  }
  if (!f) return fail("kelm keeps no documents yet");
  return f(gate);
}

std::shared_ptr<watch::Watcher> NewWatcher(const std::shared_ptr<mux::Multiplexer>& mp,
                                           std::shared_ptr<hooks::HookCache> hooks, std::shared_ptr<watch::Sink> sink,
                                           std::shared_ptr<GateSettledCell> settled) {
  namespace fs = std::filesystem;
  const mux::Multiplexer& m = *mp;
  watch::Options o;
  o.tmux = WatchRunner(mp);
  o.Panes = mux::PanesFor(mp);
  o.sink = std::move(sink);
  if (const auto* t = mux::as<mux::Tmux>(m)) o.Socket = t->ServerSocket(mux::Ctx().with_timeout(std::chrono::seconds(5)));
  fs::path h = home::Dir();
  o.GateFile = (h / "orch" / "gates.json").string();
  o.SpoolDir = (h / "hook-spool").string();
  o.DroppedFile = (h / "hook-last" / "dropped.log").string();
  o.StatePath = watch::StatePath(h.string(), o.Socket);
  o.Logf = [](const std::string& line) { logline(line); };
  o.Psmux = m.ID() == "psmux";
  o.Retired = [](const std::string& run) {
    if (!orch::ValidRunID(run)) return false;
    std::error_code ec;
    return fs::exists(fs::path(orch::ArchiveDir()) / run / "run.json", ec) &&
           !fs::exists(fs::path(orch::RunDir(run)) / "run.json", ec);
  };
  if (hooks) {
    o.Hooks = [hooks] { return hooks->Installed(); };
    o.HookStates = [hooks] { return hooks->States(); };
    o.HookSets = [hooks] { return hooks->SetsJSON(); };
  }
  // Until the chat service types gate answers (it is made later, see NewChat)
  // and the documents service files them, gates say so.
  o.GateAnswered = [](const Json&) { return std::string("kelm cannot type into panes here"); };
  if (!settled) settled = std::make_shared<GateSettledCell>();
  o.GateSettled = [settled](const Json& gate) { return (*settled)(gate); };
  return watch::New(std::move(o));
}

std::shared_ptr<watch::Sender> StartSender(std::function<bool()> enabled,
                                           std::function<std::vector<std::string>(const std::string&)> attached) {
  watch::SenderOptions o;
  // The key list is read up to 1 MiB; an event answer is only its status.
  o.Call = [](const mux::Ctx& c, const std::string& method, const std::string& path, const std::optional<Json>& body) {
    return account::Call(c, method, path, body, 1 << 20);
  };
  o.Enabled = std::move(enabled);
  o.Machine = [] { return account::Identity(); };
  o.Attached = std::move(attached);
  auto sender = watch::NewSender(std::move(o));
  std::thread([sender] { sender->Run(std::stop_token{}); }).detach();
  return sender;
}

void FollowAwake(std::shared_ptr<watch::Watcher> w, std::shared_ptr<awake::Control> control) {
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
