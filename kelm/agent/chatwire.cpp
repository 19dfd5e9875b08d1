#include "kelm/agent/chatwire.hpp"

#include "kelm/agent/watchwire.hpp"

namespace kelm::agent {

std::shared_ptr<chat::Service> NewChat(std::shared_ptr<watch::Watcher> w, const mux::Multiplexer& m) {
  chat::Options o;
  std::weak_ptr<watch::Watcher> weak = w;
  o.NotRecordingCause = [weak](const std::string& pane) {
    auto w = weak.lock();
    return w ? w->NotRecordingCause(pane) : std::string();
  };
  o.Source = [weak](const std::string& pane) -> std::optional<chat::PaneSource> {
    auto w = weak.lock();
    if (!w) return std::nullopt;
    auto [t, ok] = w->Transcript(pane);
    if (!ok) return std::nullopt;
    chat::PaneSource p;
    p.Source.Agent = t.Agent;
    p.Source.SessionID = t.SessionID;
    p.Source.Path = t.Path;
    p.Source.Cwd = t.Cwd;
    p.Source.Since = t.Since;
    p.Source.ClaudeDirs = t.ClaudeDirs;
    p.Source.Submitted = t.Submitted;
    p.Source.Stopped = t.Stopped;
    p.MovedTo = t.MovedTo;
    return p;
  };
  if (m.ID() == "tmux" || m.ID() == "psmux") {
    std::shared_ptr<watch::Tmux> runner = WatchRunner(m);
    o.Tmux = [runner](const mux::Ctx& c, const std::vector<std::string>& args) { return runner->Run(c, args); };
    o.Pending = [weak](const std::string& pane) {
      auto w = weak.lock();
      return w && w->ChatPending(pane);
    };
    o.Submitted = [weak](const std::string& pane) {
      auto w = weak.lock();
      return w ? w->Submitted(pane) : chat::Clock::time_point{};
    };
    o.Working = [weak](const std::string& pane) {
      auto w = weak.lock();
      return w && w->Working(pane);
    };
  }
  return chat::Service::New(std::move(o));
}

}  // namespace kelm::agent
