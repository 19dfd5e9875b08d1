#pragma once
// The agent's one HTTP handler: open paths, the authentication gate, then
// every service in a fixed order; the first that serves a request ends it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/httpd/http.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/route/route.hpp"

namespace kelm::gate {
class Gate;
}
namespace kelm::sessions {
class Sessions;
}
namespace kelm::terminal {
class LiveClients;
class TokenRoute;
}
namespace kelm::views {
class AgentStarter;
}

namespace kelm::route {
class TunnelStatusRoute;
}

namespace kelm::agent {

using httpd::Request;
using httpd::ResponseWriter;

using httpd::InfoAbility;
using httpd::InfoNowAbility;
using httpd::LevelAbility;
using httpd::markupSafeJSON;
using httpd::Routes;
using httpd::Table;
using httpd::sameOrigin;
using httpd::ServesAbility;
using httpd::text;
using httpd::writeJSON;

// The state of the route to the outside, as /api/tunnel answers it.
using TunnelStatus = route::TunnelStatus;

// What the router itself needs: its own paths' wiring, the gate, and what
// the version answer says is here. Every other service only brings its
// paths, in Services.
struct ProxyOptions {
  int TtydPort = 0;
  // The per-start secret our ttyd wants before it hands out its token; it
  // travels only in ttyd's environment and in this process.
  std::string TtydCredential;
  std::string DistDir;
  std::string DefaultSession = "default";
  std::shared_ptr<mux::Multiplexer> Mux;
  std::string Build;
  std::shared_ptr<gate::Gate> Auth;
  std::function<void()> Changed;
  // Tunnel, Health, Clients and OS are asked on the server's loop
  // (ServeInline): they answer from memory, never by waiting.
  std::function<TunnelStatus()> Tunnel;
  std::function<Json()> Health;
  std::function<std::pair<std::string, std::string>()> Machine;
  std::function<Json()> OS;
  // The services the router asks beside their paths. Each adds its paths to
  // the table and its levels to the version answer (Routes::versionLevels).
  std::shared_ptr<Routes> Agents;
  std::shared_ptr<Routes> Chat;
  std::shared_ptr<Routes> Orch;
  // Why orchestration is off, when it is ("noWorkers" in the version answer).
  std::string OrchOff;
  std::shared_ptr<Routes> Files;
  std::shared_ptr<Routes> Upload;
  std::shared_ptr<Routes> Awake;
  // The hooks and upgrade paths; its Info gives the version answer's
  // "upgrade" and "hooksAuto".
  std::shared_ptr<Routes> Admin;
  // /api/restore: the multiplexer keeper's restore decisions (tmux only;
  // without it the path says why).
  std::shared_ptr<Routes> Restore;
  // Live terminals for /api/clients; none: the list is empty.
  std::shared_ptr<terminal::LiveClients> Clients;
  // The pane-agent lookup of the watch engine; absent until it runs.
  mux::AgentOf PaneAgents;
  // Started after a window or session was closed; returns at once.
  std::function<void()> Closed;
  // Sessions with a coding agent, and the agents installed here.
  std::shared_ptr<views::AgentStarter> Starter;
  // How kelm's hooks stand per coding agent, for the version answer.
  std::function<std::map<std::string, std::string>()> HookStates;
  std::function<Json()> HookSets;
  // Moves whenever the two above would answer differently; when set, they
  // are asked only after it moved.
  std::function<uint64_t()> HookStamp;
  // The gate's one-shot keys (POST /api/mint), answered before the login
  // check: the gate checks its own caller.
  std::shared_ptr<Routes> Mint;
  // Whether a route to the outside sets the forwarded client address.
  bool TrustForwarded = false;
  // Every other service, in the order of the agent's wiring: the router only
  // adds their paths and version levels. A new service goes here.
  std::vector<std::shared_ptr<Routes>> Services;
};

class Proxy {
 public:
  explicit Proxy(ProxyOptions opts);
  void ServeHTTP(ResponseWriter& w, Request& r);
  // On the server's loop: answers the gate's refusals and the paths whose
  // entries are safe there (health, version, clients, tunnel, icons), and
  // gives true; false, with nothing written, leaves the request to ServeHTTP.
  bool ServeInline(ResponseWriter& w, Request& r);
  // Every path the agent serves: the router's own and each service's.
  const Table& table() const { return table_; }
  // The session for a name a client sent, and whether it may be used.
  std::pair<std::string, bool> session(const std::string& name) const;
  std::string clientIP(const Request& r) const;
  const ProxyOptions& options() const { return opts_; }
  // Stops new work while the agent hands over or stops.
  std::atomic<bool> leaving{false};

 private:
  // The paths the router answers itself.
  void routes(Table& t);
  // One lookup for both: on the server's loop (inline) or on a worker.
  bool dispatch(ResponseWriter& w, Request& r, bool inline_);
  void healthz(ResponseWriter& w, Request& r);
  void health(ResponseWriter& w, Request& r);
  bool versionNow(ResponseWriter& w, Request& r);
  void version(ResponseWriter& w, Request& r);
  // The version answer; with now, none when a part of it would have to be
  // asked of a program or another host first.
  std::shared_ptr<const std::string> versionBody(bool now);
  ProxyOptions opts_;
  // Every service, in the order their paths were added.
  std::vector<std::shared_ptr<Routes>> services_;
  Table table_;
  // The route to the outside's state.
  std::shared_ptr<route::TunnelStatusRoute> tunnel_;
  // The terminal server's token.
  std::shared_ptr<terminal::TokenRoute> token_;
  // The sessions, windows and terminals paths.
  std::shared_ptr<sessions::Sessions> sessions_;
  // What the version answer holds that never changes while the agent runs.
  struct VersionBase;
  std::shared_ptr<VersionBase> versionBase_;
};

// The web pages' build id: the first 8 hex digits of SHA-256 of terminal.html.
std::string BuildIDFor(const std::string& distDir);
// This machine's name on the account.
std::string MachineName();

// The version the agent reports; "dev" until the entry sets it.
const std::string& agentVersion();
void setAgentVersion(std::string v);

}  // namespace kelm::agent
