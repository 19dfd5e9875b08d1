#pragma once
// The shared multiplexer's sessions, their windows and the live terminals
// on them, as the agent's HTTP paths answer them: list, create and kill a
// session, list a session's windows, list and drop a terminal.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kelm/httpd/routes.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::terminal {
class LiveClients;
}
namespace kelm::views {
class AgentStarter;
}

namespace kelm::sessions {

using httpd::Request;
using httpd::ResponseWriter;

struct SessionsOptions {
  std::shared_ptr<mux::Multiplexer> Mux;
  std::string DefaultSession = "default";
  // After a session was made or killed.
  std::function<void()> Changed;
  // Started after a session was killed; returns at once.
  std::function<void()> Closed;
  // Live terminals; none: the list is empty.
  std::shared_ptr<terminal::LiveClients> Clients;
  // The pane-agent lookup of the watch engine; absent until it runs.
  mux::AgentOf PaneAgents;
  // Sessions with a coding agent in them.
  std::shared_ptr<views::AgentStarter> Starter;
};

class Sessions final : public httpd::Routes {
 public:
  explicit Sessions(SessionsOptions opts) : opts_(std::move(opts)) {}
  void routes(httpd::Table& t) override;
  // The session for a name a client sent, and whether it may be used.
  std::pair<std::string, bool> session(const std::string& name) const;

 private:
  void clients(ResponseWriter& w, Request& r);
  void windows(ResponseWriter& w, Request& r);
  void listSessions(ResponseWriter& w, Request& r);
  void createSession(ResponseWriter& w, Request& r);
  bool dropClient(ResponseWriter& w, Request& r);
  bool killSession(ResponseWriter& w, Request& r);
  SessionsOptions opts_;
};

}  // namespace kelm::sessions
