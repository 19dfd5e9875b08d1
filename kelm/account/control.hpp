#pragma once
// The client side of the control plane: this machine's name and id, the one
// authenticated request every call is built on, and the calls themselves.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/account/auth.hpp"
#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"

namespace kelm::account {

// Errors callers test for with is().
const Error& ErrNotSignedIn();  // "not signed in"
const Error& ErrRevoked();      // "this machine was taken off the account"
const Error& ErrNoGoodbye();    // "the control plane does not know this goodbye"

struct MachineSession {
  std::string name;
  int64_t windows = 0;
  int64_t attached = 0;
};

// An entry of the account's machine list.
struct Machine {
  std::string slug;
  std::string name;
  std::string hostname;
  bool renamed = false;
  std::string url;
  int64_t seen = 0;
  bool online = false;
  std::vector<MachineSession> sessions;
  std::string Host() const { return hostname.empty() ? name : hostname; }
};
void to_json(Json& j, const Machine& m);
void from_json(const Json& j, Machine& m);

// What the heartbeat reports of sessions, windows and their coding agents.
struct SubagentType {
  std::string type;
  int64_t running = 0, done = 0, lost = 0;
  int64_t since = 0;
};
struct SubagentTally {
  int64_t running = 0, done = 0, lost = 0;
  std::vector<SubagentType> types;
};
struct TeamRole {
  std::string role;
  std::string leadPane;
  bool ended = false;
};
struct WindowAgent {
  std::string id;
  int64_t pane = 0;
  std::string agent;
  std::string state;
  std::string phase;
  int64_t since = 0;
  std::optional<SubagentTally> subagents;
  std::optional<TeamRole> team;
};
struct Window {
  int64_t index = 0;
  std::string name;
  bool active = false;
  std::string icon;
  std::string command;
  std::vector<WindowAgent> agents;
};
struct Session {
  std::string name;
  int64_t windows = 0;
  int64_t attached = 0;
  std::optional<Json> agents;  // the watch engine's roll-up, its name left out
  std::string icon;
  std::string command;
  std::vector<Window> windowList;
};
Json to_json(const Session& s);

struct Resumed {
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const Resumed&) const = default;
};

// The optional values of one heartbeat.
struct HeartbeatInfo {
  std::optional<Json> Metrics;
  std::optional<Json> Usage;
  std::string Tunnel;
  std::string Mux;
  std::string Kelm;
  std::string MuxName;
  std::string MuxVersion;
  std::optional<account::Resumed> Resumed;
};

// The identity a heartbeat answer confirmed.
struct Report {
  std::string Name;
  std::string Slug;
};

// This machine's name: VARLITH_MACHINE or the host name, cleaned.
std::string MachineName();
std::string cleanMachineName(std::string_view raw);
// The id in <home>/machine-id, made once; empty only when it cannot be made.
std::string MachineID();
// (MachineName(), MachineID()): how the watch engine's event sender names this machine.
std::pair<std::string, std::string> Identity();
// {machine, id}: the base of the announce, heartbeat and leave bodies.
Json identity();

// One authenticated control-plane request; any status is an answer. The
// request is bounded by the context and a 3 s limit.
Result<http::Response> call(const Ctx& ctx, const std::string& method, const std::string& path,
                            const std::optional<Json>& body = std::nullopt, std::size_t max_body = 8 << 20);
// The same, for the services the agent hands it to.
Result<http::Response> Call(const Ctx& ctx, const std::string& method, const std::string& path,
                            const std::optional<Json>& body = std::nullopt, std::size_t max_body = 8 << 20);
// A call on /api/machines; a 2xx answer, ErrRevoked, or "<method> /api/machines: HTTP <n>".
Result<http::Response> send(const Ctx& ctx, const std::string& method, const std::optional<Json>& body);

// The join link for a public address, or empty.
std::string Announce(const std::string& url);
struct HeartbeatResult {
  std::string name;
  std::string slug;
};
Result<HeartbeatResult> Heartbeat(const Ctx& ctx, const std::string& url, const std::vector<Session>& sessions,
                                  const std::optional<Json>& health, const HeartbeatInfo& info);
// The heartbeat's body, keys in sorted order.
Json heartbeatBody(const std::string& url, const std::vector<Session>& sessions, const std::optional<Json>& health,
                   const HeartbeatInfo& info);
Result<> Leave(const Ctx& ctx);
// The account's machines; empty on any failure.
std::vector<Machine> Machines();
// The same, with the failure when there is no list at all.
Result<std::vector<Machine>> MachineList();
Result<Machine> Rename(const std::string& slug, const std::string& name);
Result<> Goodbye(const Ctx& ctx, const std::string& slug, const std::string& reason, const std::string& detail);
Result<> goodbyeWith(const Ctx& ctx, const std::string& token, const std::string& id, const std::string& reason,
                     const std::string& detail);
// Told when a dead sign-in is dropped, while its token still has 2 s.
void signedOutGoodbye(const Auth& a, const std::string& detail);

// A path segment with everything but unreserved characters escaped.
std::string pathEscape(std::string_view s);

}  // namespace kelm::account
