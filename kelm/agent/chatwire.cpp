#include "kelm/agent/chatwire.hpp"

#include <chrono>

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
    // The watch engine's runner: one for every service that drives the multiplexer.
    std::shared_ptr<watch::Tmux> runner = w->options().tmux;
    o.Tmux = runner;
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
  auto service = chat::Service::New(std::move(o));
  // A gate's answer is the asking agent's next message, typed as chat types one.
  std::weak_ptr<chat::Service> chat = service;
  w->TellGatesWith([chat](const Json& gate) -> std::string {
    auto c = chat.lock();
    if (!c) return "kelm cannot type into panes here";
    std::string text = "Decision gate " + gate.value("id", "") + " answered: " + gate.value("answer", "") +
                       ". Carry on with that.";
    auto typed = c->Deliver(mux::Ctx().with_timeout(std::chrono::seconds(30)), gate.value("pane", ""), text);
    if (typed) return "ok";
    Json answer = httpd::errorBody(typed.error());
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
      return answer["error"].get<std::string>();
    return "HTTP " + std::to_string(httpd::statusOf(typed.error().kind()));
  });
  return service;
}

}  // namespace kelm::agent
