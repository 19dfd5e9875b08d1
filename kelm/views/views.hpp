#pragma once
// Steering the shared multiplexer session through the agent: actions on a
// client's view, what closing would end, closing a window, the pane list, a
// pane's screen and scrollback, the app look of a view, and new windows or
// sessions with a coding agent started in them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/httpd/routes.hpp"
#include "kelm/launch/launch.hpp"
#include "kelm/mux/capability.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::views {

using httpd::Request;
using httpd::ResponseWriter;
using httpd::Routes;
using httpd::Table;

// New sessions with a coding agent or a prompt in them, and the agents that
// can be started.
class AgentStarter {
 public:
  virtual ~AgentStarter() = default;
  // POST /api/sessions that asks for a coding agent or a prompt in the new
  // session (the name is checked already).
  virtual void sessionWithAgent(ResponseWriter& w, const std::string& name, const std::string& agent,
                                const std::string& prompt) = 0;
  // The installed agents' ids, for the version answer's newWindow.
  virtual Json InstalledAgents() const = 0;
  // The same when it is known without asking anything now; none otherwise.
  virtual std::optional<Json> InstalledAgentsNow() const = 0;
};

// The watch engine's agent and state per pane id, for the panes it knows.
using PaneStatesFn = std::function<std::map<std::string, mux::AgentState>()>;

struct ViewsOptions {
  std::shared_ptr<mux::Multiplexer> Mux;
  std::string DefaultSession = "default";
  // Run after a window was closed or opened (the heartbeat's poke).
  std::function<void()> Changed;
  // Started in a task of its own after a window was closed.
  std::function<void()> Closed;
  mux::AgentOf PaneAgents;
  PaneStatesFn PaneStates;
  // Which coding agents are installed; without one, none is.
  std::shared_ptr<launch::Finder> Launch;
  // Live terminals on a session (the terminal registry's count).
  std::function<int(const std::string& session)> LiveTerminals;
  // The runner of multiplexer commands that the launcher drives, made for
  // each start; unset: the multiplexer's own program on its own server.
  std::function<std::shared_ptr<restore::Tmux>(const mux::Multiplexer&)> Runner;
};

class Views final : public Routes, public AgentStarter {
 public:
  explicit Views(ViewsOptions o);

  // GET /api/panes, GET /api/panes/history, POST /api/view, POST /api/action,
  // GET /api/close, DELETE and POST /api/windows; false for anything else.
  void routes(Table& t) override;

  void action(ResponseWriter& w, Request& r);
  void closePreview(ResponseWriter& w, Request& r);
  void closeWindow(ResponseWriter& w, Request& r);
  void panes(ResponseWriter& w, Request& r);
  void paneHistory(ResponseWriter& w, Request& r);
  void view(ResponseWriter& w, Request& r);
  void newWindow(ResponseWriter& w, Request& r);
  void sessionWithAgent(ResponseWriter& w, const std::string& name, const std::string& agent,
                        const std::string& prompt) override;
  Json InstalledAgents() const override;
  std::optional<Json> InstalledAgentsNow() const override;

 private:
  struct Choice {
    const launch::Agent* agent = nullptr;
    std::string prompt;
    std::string error;
    int status = 0;  // 0: go on
  };
  std::pair<std::string, bool> session(const std::string& name) const;
  Choice launchAgent(const std::string& id, const std::string& prompt) const;
  void startAgent(const std::string& pane, const std::string& prompt, const launch::Agent& agent) const;
  void closed() const;
  mux::StateOf stateOf() const;

  ViewsOptions o_;
};

namespace internal {
// An action argument as a number: booleans 1 and 0, null 0, a number itself,
// a string read as one (empty: 0); none for anything else or non-finite.
std::optional<double> jsNumber(const Json& raw);
// Plain decimal, the fewest digits that read back, never an exponent.
std::string numberText(double v);
// The trimmed name when it may name a window; none otherwise.
std::optional<std::string> windowName(std::string_view raw);
}  // namespace internal

}  // namespace kelm::views
