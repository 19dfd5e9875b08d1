/*
 * Holds the agent's JSON answers as plain structs and declares the decoders that fill them, each
 * giving a Result with either the whole record or an error. A flat record, whose members lie
 * directly under keys of the same names, is described by a Decl table at the end. A record that
 * holds other records, or takes a member from deeper in the JSON, has no table here and needs code
 * of its own in its decoder. The tables also serve record::write, so the order of the entries is
 * the order of the keys in the written text.
 */
#pragma once
// The agent's records as kelm ui reads them: keys not listed are ignored, a
// missing key or null leaves the zero value, a value of another type fails
// the record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/records.hpp"

namespace kelm::tui {

// The text for osPretty sits in a nested object, {"os":{"pretty":"Debian"}}, not under a key of
// its own, so a flat table cannot describe this record.
struct Version {
  std::string hostname, mux, slug, version, osPretty;
};

// Read by the description the agent writes it with.
using Session = mux::SessionInfo;

// In tmux an index such as 1 can pass to another window when windows are moved or closed, while an
// id such as "@1" stays with its window for the server's life; keep the id to find a window again.
struct Window {
  int64_t index = 0;
  std::string id, name;
  bool active = false;
  int64_t panes = 0;
  std::string command, repo;
};

// Two indexes that are easily confused: window is the index of the window that holds the pane,
// index the pane's own within it. {"window":1,"index":2,"id":"%3"} is pane 2 of window 1.
struct Pane {
  int64_t window = 0;
  std::string windowId, windowName;
  int64_t index = 0;
  std::string id;
  bool active = false;
  std::string command;
};

// A count left out by the agent reads as 0 and cannot be told from a 0 it sent.
struct AgentSession {
  std::string name, state;
  int64_t working = 0, waiting = 0, delegated = 0, error = 0, idle = 0, done = 0, teamEnded = 0;
};

struct OrchInfo {
  std::string run, role, parent, name;
  bool done = false, adopted = false;
  std::string summary, brief;
};

struct AgentPane {
  std::string id, session;
  int64_t window = 0;
  std::string windowName;
  int64_t pane = 0;
  std::string agent, command, state, source;
  int64_t since = 0;
  // Optional so that a missing start differs from a start at 0; since, a plain integer, cannot
  // make that difference.
  std::optional<int64_t> turnStartedAt;
  int64_t subagentsRunning = 0;
  std::string title;
  // Empty for a pane that came without this object, so test it before dereferencing.
  std::optional<OrchInfo> orch;
};

struct Agents {
  std::vector<AgentSession> sessions;
  std::vector<AgentPane> panes;
};

// minutes is the window's length: the record with id "5h" carries 300, which is 5 * 60.
struct UsageWindow {
  std::string id, kind, label;
  int64_t minutes = 0;
  double usedPercent = 0;
  int64_t resetsAt = 0;
};

struct UsageAgent {
  std::string agent, state, plan;
  std::vector<UsageWindow> windows;
  std::optional<std::string> accountLabel;
};

struct GuardAgent {
  std::string agent, state, reason;
};

// Flattens the guard object: {"agents":[...],"guard":{"on":true,"agents":[...]}} fills agents from
// the outer list, and guardOn and guardAgents from the inner object. The two lists share a key
// name but hold different records.
struct Usage {
  std::vector<UsageAgent> agents;
  bool guardOn = false;
  std::vector<GuardAgent> guardAgents;
};

struct Sample {
  int64_t at = 0;
  double cpu = 0, load1 = 0;
  int64_t memUsed = 0, swapUsed = 0, kelmRss = 0, kelmProcs = 0;
  double kelmCpu = 0;
};

// The machine's fixed figures arrive in an object beside the samples, as in
// {"machine":{"cpus":4},"samples":[]}, which is why this record has no table.
struct Metrics {
  std::string os;
  int64_t cpus = 0, memTotal = 0, swapTotal = 0;
  std::vector<Sample> samples;
};

struct RemoteWindowAgent {
  std::string id, agent, state;
};

// Here the key agents holds a list with one record per agent; in the RemoteSession above it, the
// same key holds a single object of counts.
struct RemoteWindow {
  std::string name;
  int64_t index = 0;
  bool active = false;
  std::string command;
  std::vector<RemoteWindowAgent> agents;
};

struct RemoteAgents {
  std::string state;
  int64_t working = 0, waiting = 0, idle = 0;
};

struct RemoteSession {
  std::string name;
  int64_t windows = 0, attached = 0;
  std::optional<RemoteAgents> agents;
  std::vector<RemoteWindow> windowList;
};

struct MachineLatest {
  double cpu = 0, load1 = 0;
  int64_t memUsed = 0, memTotal = 0, swapUsed = 0, swapTotal = 0;
};

// latest is read from two levels down, {"metrics":{"latest":{...}}}. Without that object its
// members stay 0, so a share such as memUsed / memTotal needs a check for a zero total first.
struct Machine {
  std::string slug, name, hostname;
  bool online = false;
  int64_t seen = 0;
  std::string osPretty, kelm, muxName;
  std::vector<RemoteSession> sessions;
  MachineLatest latest;
};

// Uses the same AgentPane as the local listing, so a member added there shows up here too.
struct ElseMachine {
  std::string slug, name;
  bool online = false;
  std::vector<AgentPane> panes;
};

// The three times stay text exactly as received; nothing is parsed, so a malformed time does not
// fail the record.
struct CiRun {
  int64_t id = 0;
  std::string workflow, title, branch, event, status, conclusion, createdAt, startedAt, updatedAt, url;
};

struct CiCheckout {
  std::string state, repo, branch, url;
  std::vector<CiRun> runs;
};

// One entry of the notes vault's listing; paths are "/"-separated.
struct VaultEntry {
  std::string path;
  bool folder = false;
  int64_t mtime = 0, size = 0;
};

// Each decoder fails with the first key whose value has the wrong type.
Result<Version> decodeVersion(const Json& j);
Result<std::vector<Session>> decodeSessions(const Json& j);
Result<std::vector<Window>> decodeWindows(const Json& j);
Result<std::vector<Pane>> decodePanes(const Json& j);
Result<Agents> decodeAgents(const Json& j);
Result<AgentPane> decodeAgentPane(const Json& j);
Result<Usage> decodeUsage(const Json& j);
Result<Metrics> decodeMetrics(const Json& j);
Result<std::vector<Machine>> decodeMachines(const Json& j);
// The `machines` list of GET /api/machines/agents.
Result<std::vector<ElseMachine>> decodeElsewhere(const Json& j);
Result<CiCheckout> decodeCiCheckout(const Json& j);
// The `entries` of GET /api/docs/vault/snapshot.
Result<std::vector<VaultEntry>> decodeVault(const Json& j);

}  // namespace kelm::tui

// The flat records as the agent writes them, in its keys' order; the
// decoders read them by these tables.
namespace kelm::record {

// A specialization must be visible before the first code that uses Decl for its type, hence its
// place beside the structs. A new member needs an entry as well: without one it is neither read
// nor written and keeps its default.
template <>
struct Decl<tui::Window> {
  using S = tui::Window;
  // A tuple rather than an array, because pointers to int64_t, string and bool members are
  // different types.
  static constexpr auto fields =
      std::tuple{field("index", &S::index), field("id", &S::id), field("name", &S::name),
                 field("active", &S::active), field("panes", &S::panes), field("command", &S::command),
                 field("repo", &S::repo)};
};

template <>
struct Decl<tui::Pane> {
  using S = tui::Pane;
  static constexpr auto fields =
      std::tuple{field("window", &S::window), field("windowId", &S::windowId), field("windowName", &S::windowName),
                 field("index", &S::index), field("id", &S::id), field("active", &S::active),
                 field("command", &S::command)};
};

template <>
struct Decl<tui::AgentSession> {
  using S = tui::AgentSession;
  // done comes before teamEnded, as in the struct; swapping the entries would change the written
  // text, which is compared character by character in the tests.
  static constexpr auto fields =
      std::tuple{field("name", &S::name), field("state", &S::state), field("working", &S::working),
                 field("waiting", &S::waiting), field("delegated", &S::delegated), field("error", &S::error),
                 field("idle", &S::idle), field("done", &S::done), field("teamEnded", &S::teamEnded)};
};

template <>
struct Decl<tui::OrchInfo> {
  using S = tui::OrchInfo;
  static constexpr auto fields =
      std::tuple{field("run", &S::run), field("role", &S::role), field("parent", &S::parent),
                 field("name", &S::name), field("done", &S::done), field("adopted", &S::adopted),
                 field("summary", &S::summary), field("brief", &S::brief)};
};

template <>
struct Decl<tui::UsageWindow> {
  using S = tui::UsageWindow;
  static constexpr auto fields =
      std::tuple{field("id", &S::id), field("kind", &S::kind), field("label", &S::label),
                 field("minutes", &S::minutes), field("usedPercent", &S::usedPercent),
                 field("resetsAt", &S::resetsAt)};
};

template <>
struct Decl<tui::GuardAgent> {
  using S = tui::GuardAgent;
  static constexpr auto fields =
      std::tuple{field("agent", &S::agent), field("state", &S::state), field("reason", &S::reason)};
};

template <>
struct Decl<tui::Sample> {
  using S = tui::Sample;
  // Integers and doubles are mixed here, and the member's type decides what is accepted: 12.5 is
  // good for cpu but would fail memUsed.
  static constexpr auto fields =
      std::tuple{field("at", &S::at), field("cpu", &S::cpu), field("load1", &S::load1),
                 field("memUsed", &S::memUsed), field("swapUsed", &S::swapUsed), field("kelmRss", &S::kelmRss),
                 field("kelmProcs", &S::kelmProcs), field("kelmCpu", &S::kelmCpu)};
};

template <>
struct Decl<tui::RemoteWindowAgent> {
  using S = tui::RemoteWindowAgent;
  static constexpr auto fields =
      std::tuple{field("id", &S::id), field("agent", &S::agent), field("state", &S::state)};
};

template <>
struct Decl<tui::RemoteAgents> {
  using S = tui::RemoteAgents;
  static constexpr auto fields =
      std::tuple{field("state", &S::state), field("working", &S::working), field("waiting", &S::waiting),
                 field("idle", &S::idle)};
};

template <>
struct Decl<tui::MachineLatest> {
  using S = tui::MachineLatest;
  static constexpr auto fields =
      std::tuple{field("cpu", &S::cpu), field("load1", &S::load1), field("memUsed", &S::memUsed),
                 field("memTotal", &S::memTotal), field("swapUsed", &S::swapUsed),
                 field("swapTotal", &S::swapTotal)};
};

template <>
struct Decl<tui::CiRun> {
  using S = tui::CiRun;
  static constexpr auto fields =
      std::tuple{field("id", &S::id), field("workflow", &S::workflow), field("title", &S::title),
                 field("branch", &S::branch), field("event", &S::event), field("status", &S::status),
                 field("conclusion", &S::conclusion), field("createdAt", &S::createdAt),
                 field("startedAt", &S::startedAt), field("updatedAt", &S::updatedAt), field("url", &S::url)};
};

template <>
struct Decl<tui::VaultEntry> {
  using S = tui::VaultEntry;
  // The key names are the contract with the agent. A member may be renamed freely if its string
  // stays, but a changed string matches no key, and the member then silently keeps its default.
  static constexpr auto fields =
      std::tuple{field("path", &S::path), field("folder", &S::folder), field("mtime", &S::mtime),
                 field("size", &S::size)};
};

}  // namespace kelm::record
