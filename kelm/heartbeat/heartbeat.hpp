#pragma once
// The control-plane heartbeat: while the agent serves a public address and the
// user is signed in, the control plane hears of this machine's sessions,
// windows and coding agents every 30 s, at once when the address changes, and
// 1 s after a change. It hears once when the address goes down, and goodbye
// when the agent stops. A "revoked" answer runs the agent's revoked handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kelm/account/control.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/mux/records.hpp"

namespace kelm::heartbeat {

// One subagent of a pane, as the watch engine knows it.
struct Subagent {
  std::string type;
  std::string state;     // "running", "done", "lost", ...
  int64_t started = 0;   // Unix milliseconds
};

// One pane the watch engine follows, as far as the heartbeat reports it.
struct PaneRecord {
  std::string id;
  std::string session;
  int64_t window = 0;
  int64_t pane = 0;
  std::string agent;
  std::string state;
  std::string phase;
  int64_t since = 0;
  int64_t running = 0, done = 0, lost = 0;  // subagent counts
  std::vector<Subagent> subagents;
  std::optional<account::TeamRole> team;
};

// Where a heartbeat's values come from; a missing source is skipped.
struct Sources {
  std::function<std::vector<mux::SessionInfo>(const mux::Ctx&)> list;
  std::function<std::map<std::string, Json>()> agents;  // session roll-ups by session name
  mux::AgentOf paneAgents;
  std::function<std::map<std::string, std::vector<mux::WindowInfo>>(const mux::Ctx&, const std::vector<std::string>&)>
      windows;
  std::function<std::vector<PaneRecord>()> panes;
  std::function<std::optional<Json>()> health;
  std::function<std::optional<Json>()> metrics;
  std::function<std::optional<Json>()> usage;
  std::function<std::string()> mux;  // "none", "restoring", "down" or "ok"
  std::string muxName;
  std::function<std::string()> muxVersion;  // asked once
  std::function<void()> onRevoked;
  std::function<void(const std::string&)> logf;  // a line without its line end
  std::string version;                            // the program's
};

// Limits of one heartbeat.
inline constexpr std::size_t kWindowsPerBeat = 256;
inline constexpr std::size_t kWindowsPerSession = 32;
inline constexpr std::size_t kNameChars = 64;
inline constexpr std::size_t kAgentsPerWindow = 8;
inline constexpr std::size_t kSubagentTypes = 8;
inline constexpr std::size_t kSessionsBytes = 40960;

std::vector<account::WindowAgent> windowAgents(std::vector<PaneRecord> panes);
std::vector<account::SubagentType> subagentTypes(const std::vector<Subagent>& subagents);
// Fills each session's windowList within the limits.
void windowLists(std::vector<account::Session>& sessions,
                 const std::map<std::string, std::vector<mux::WindowInfo>>& windows,
                 const std::vector<PaneRecord>& panes);

class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  static std::shared_ptr<Syncer> New(Sources s);
  ~Syncer();
  // Starts the main loop on its own thread.
  void Start();
  void Found(const std::string& url);
  void lost();
  void Resumed(int64_t fromMs, int64_t toMs);
  void Poke();
  std::string current();
  // This machine's name and slug on the account; the slug only while signed
  // in to the account that confirmed it.
  account::Report Identity();
  void leaveAs(const std::string& reason, const std::string& detail, std::chrono::milliseconds budget);

  std::chrono::milliseconds every{30000};
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds budget{2000};

 private:
  explicit Syncer(Sources s);
  void run(std::stop_token st);
  void beat(const std::string& url, bool down);
  bool stale(const std::string& url, bool down);
  std::vector<account::Session> sessions(const mux::Ctx& ctx);
  void log(const std::string& line);
  void cancelBeat();
  // Runs task on its own thread and waits for it until the deadline.
  void within(std::chrono::steady_clock::time_point deadline, std::function<void()> task);

  Sources src_;
  std::jthread loop_;

  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool urls_ = false, poke_ = false;

  std::mutex addrMu_;
  std::string url_, last_;
  bool offline_ = false;
  uint64_t gen_ = 0;

  std::mutex beatMu_;
  std::string state_;
  bool synced_ = false, online_ = false, left_ = false;

  std::mutex cancelMu_;
  std::optional<std::stop_source> cancel_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> revokedOnce_{false};

  std::mutex sleepMu_;
  std::optional<account::Resumed> resumed_;

  std::mutex idMu_;
  account::Report announced_;
  std::string announcedBy_;

  std::once_flag versionOnce_;
  std::string muxVersion_;
};

// VARLITH_TELEMETRY, trimmed and lower-cased, is "0", "no", "off" or "false".
using Lookup = std::function<std::optional<std::string>(const char*)>;
bool TelemetryOff(const Lookup& lookup);
// The telemetry settings for the web pages; none when off or without a key.
std::optional<Json> telemetryConfig(const Lookup& lookup, const std::string& version);
// The environment as a lookup.
std::optional<std::string> envLookup(const char* name);

}  // namespace kelm::heartbeat
