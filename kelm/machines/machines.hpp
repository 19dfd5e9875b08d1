#pragma once
// The account's machines as the agent's clients see them: the coding agents
// of every other machine (GET /api/machines/agents), opening another machine
// (POST /api/machines/open), and the control plane's machines list and synced
// settings passed through (/api/machines, /api/settings). The agent holds the
// sign-in; its clients never talk to the control plane themselves.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelm/account/control.hpp"
#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::machines {

using Ctx = mux::Ctx;

// The control plane's answer to an open of a machine that is not online.
const Error& errOffline();  // "offline"

// One entry of the control plane's machine list as this service reads it.
struct ListedMachine {
  std::string slug;
  std::string name;
  std::string state;  // status.state
  bool overLimit = false;
  int64_t seen = 0;
};

struct ElsewhereOptions {
  std::function<std::string()> Self;
  std::function<Result<std::vector<ListedMachine>>(const Ctx&)> List;
  std::function<Result<std::vector<Json>>(const Ctx&, const std::string& slug)> Agents;
  std::function<Result<std::string>(const Ctx&, const std::string& slug, const std::string& session)> Open;
};

class Elsewhere : public httpd::Routes {
 public:
  explicit Elsewhere(ElsewhereOptions o) : o_(std::move(o)) {}
  void routes(httpd::Table& t) override;
  void versionLevels(nlohmann::json& v) const override { v["machineAgents"] = 1; }
  // The gathered machines, shared by every caller for 5 s.
  Result<Json> read(const Ctx& ctx);
  std::chrono::milliseconds fresh{5000};       // how long one gathering serves
  std::chrono::milliseconds listFresh{30000};  // how long the machine list serves

 private:
  // GET /api/machines/agents and POST /api/machines/open, on the lane.
  void agents(httpd::ResponseWriter& w, httpd::Request& r);
  void open(httpd::ResponseWriter& w, httpd::Request& r);
  void serveAgents(httpd::ResponseWriter& w, httpd::Request& r);
  void serveOpen(httpd::ResponseWriter& w, httpd::Request& r);
  Result<std::vector<ListedMachine>> machines(const Ctx& ctx);
  Result<Json> readNow(const Ctx& ctx);

  ElsewhereOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::optional<Json> last_;
  bool reading_ = false;
  std::optional<std::chrono::steady_clock::time_point> listAt_;
  std::vector<ListedMachine> list_;
  std::map<std::string, std::vector<Json>> seen_;
  httpd::Lane lane_{"machines", 2};
};

// An ElsewherePane from another agent's watch pane.
Json elsewherePane(const Json& pane);

// The account's machines from the control plane.
Result<std::vector<ListedMachine>> listMachines(const Ctx& ctx);
// An address at which a client opens another machine's shared session.
Result<std::string> openMachine(const Ctx& ctx, const std::string& slug, const std::string& session);
// The Agents function over a remote caller: the panes of that machine's watch.
std::function<Result<std::vector<Json>>(const Ctx&, const std::string&)> remoteAgents(remote::Caller caller);

// How the forwarding reaches the control plane (account::Call by default).
using ControlCaller = std::function<Result<http::Response>(const Ctx&, const std::string& method,
                                                           const std::string& path, const std::optional<Json>& body,
                                                           std::size_t max_body)>;

// Passes a client's request to the control plane on threads of its own, so
// a slow control plane holds none of the server's workers.
class Forwarder : public httpd::Routes {
 public:
  explicit Forwarder(ControlCaller call) : Call(std::move(call)) {}
  ControlCaller Call;

 protected:
  void forward(httpd::ResponseWriter& w, httpd::Request& r, const std::string& method, const std::string& path,
               std::size_t limit, std::optional<Json> body);

 private:
  httpd::Lane lane_{"control", 2};
};

class SettingsProxy : public Forwarder {
 public:
  explicit SettingsProxy(ControlCaller call = {}) : Forwarder(std::move(call)) {}
  void routes(httpd::Table& t) override;
  // GET and PUT /api/settings, passed to the control plane.
  void settings(httpd::ResponseWriter& w, httpd::Request& r);
  void setSettings(httpd::ResponseWriter& w, httpd::Request& r);
  void versionLevels(nlohmann::json& v) const override { v["settings"] = 1; }
};

class MachinesProxy : public Forwarder {
 public:
  explicit MachinesProxy(ControlCaller call = {}) : Forwarder(std::move(call)) {}
  void routes(httpd::Table& t) override;
  // GET /api/machines, passed to the control plane.
  void machines(httpd::ResponseWriter& w, httpd::Request& r);
  void versionLevels(nlohmann::json& v) const override { v["machines"] = 1; }
};

// One control-plane call on behalf of a client, its answer passed back as it came.
void forwardControl(httpd::ResponseWriter& w, httpd::Request& r, const ControlCaller& call, const std::string& method,
                    const std::string& path, std::size_t limit, const std::optional<Json>& body);

}  // namespace kelm::machines
