#pragma once
// The one interface through which kelm drives a terminal multiplexer: tmux,
// zellij, or none at all. A backend answers the fourteen operations of
// Multiplexer; the optional capabilities (capability.hpp) are found with as<>.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/records.hpp"

namespace kelm::mux {

// The name of one multiplexer action, as clients send it.
using Action = std::string;

// Every action kelm knows, in their fixed order; a backend's Actions() is a
// subsequence of this list.
const std::vector<Action>& AllActions();

class Multiplexer {
 public:
  virtual ~Multiplexer() = default;

  // The actions this backend can perform.
  virtual std::vector<Action> Actions() const = 0;
  // Arguments that, after Command(), attach a new terminal to the session for
  // the client; empty means the terminal runs Command() by itself.
  virtual std::vector<std::string> AttachArgs(const std::string& session, const std::string& client) const = 0;
  // The backend's program is installed.
  virtual bool Available() const = 0;
  // The program to start: the multiplexer, or for None the plain command.
  virtual std::string Command() const = 0;
  virtual Result<> CreateSession(const Ctx& ctx, const std::string& name) const = 0;
  // False on any failure of the program.
  virtual bool HasSession(const Ctx& ctx, const std::string& name) const = 0;
  // "tmux", "zellij", "none" (or "psmux").
  virtual std::string ID() const = 0;
  // Every attached client gets its own terminal size.
  virtual bool IndependentClientSize() const = 0;
  virtual Result<> KillSession(const Ctx& ctx, const std::string& name) const = 0;
  // The backend's name on the start-up banner.
  virtual std::string Label() const = 0;
  // The sessions users may see; empty when the multiplexer cannot be asked.
  virtual std::vector<SessionInfo> ListSessions(const Ctx& ctx) const = 0;
  // The session's windows as the client sees them; empty on any failure.
  virtual std::vector<WindowInfo> ListWindows(const Ctx& ctx, const std::string& session,
                                              const std::string& client) const = 0;
  // The session outlives a dropped connection.
  virtual bool Persistent() const = 0;
  // Performs one action in the session on behalf of the client.
  virtual Result<> Run(const Ctx& ctx, const std::string& session, const Action& action, const std::string& arg,
                       const std::string& client) const = 0;
};

// The capability Cap of a backend (PaneLister, Closer, ..., or a backend type
// such as Tmux or None), or nullptr when the backend has none.
template <class Cap>
Cap* as(Multiplexer& m) {
  return dynamic_cast<Cap*>(&m);
}
template <class Cap>
const Cap* as(const Multiplexer& m) {
  return dynamic_cast<const Cap*>(&m);
}

// A session name that may reach the multiplexer: ^[A-Za-z0-9_-]{1,64}$.
bool ValidName(std::string_view name);
// A client id: ^[a-z0-9]{1,16}$.
bool ValidClient(std::string_view id);

// From a pane id to the coding-agent kind running there ("" when none).
using AgentOf = std::function<std::string(const std::string& pane)>;
// Overwrite Icon and Command of the windows (sessions) whose active pane runs
// a coding agent; nothing without a function.
void AgentIcons(std::vector<WindowInfo>& windows, const AgentOf& agentOf);
void AgentSessionIcons(std::vector<SessionInfo>& sessions, const AgentOf& agentOf);

// The version of the backend's program, or "" (3 s at most).
std::string Version(const Ctx& ctx, const Multiplexer& backend);
std::string parseVersion(std::string_view id, std::string_view output);

// The --mux setting: "auto" (or ""), "tmux", "zellij", "none", "psmux".
using Choice = std::string;
// The backend for a choice; command is what a None runs.
Result<std::shared_ptr<Multiplexer>> Resolve(const Ctx& ctx, const Choice& choice, const std::string& command);

}  // namespace kelm::mux
