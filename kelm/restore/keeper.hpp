#pragma once
// The multiplexer keeper: every 10 s it snapshots the agent's tmux server
// (with scrollback when asked), notices when the server of the newest
// snapshot has gone and brings its sessions back, lets orchestration find
// its panes again and ends control clients a dead kelm left behind. At start
// it decides whether the shared session may be made or a lost server's
// snapshot waits for the user, who decides through /api/restore.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "kelm/base/error.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/restore/store.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::restore {

// How often the keeper looks, and its limits.
inline constexpr std::chrono::seconds KeeperTick{10};
inline constexpr int kMaxAutoTries = 30;

// Pane key → agent and conversation, and pane key → the runs naming it.
using KeyMaps = std::pair<std::map<std::string, Agent>, RunsByKey>;
// One orchestration rebind: the captured server's id ("pid:start") and
// whether a pane key is in any snapshot or the capture.
using RebindFn =
    std::function<void(const Ctx&, const std::string& server, const std::function<bool(const std::string&)>& known)>;

struct KeeperOptions {
  std::shared_ptr<const Tmux> tmux;  // the agent's own server
  std::string dir;                   // the snapshots folder
  // Read afresh on every use; absent: restore.json in the kelm home.
  std::function<Config()> config;
  // The watch engine's agent kind and conversation per pane id.
  std::function<std::map<std::string, Agent>()> agents;
  // Orchestration's pane keys; absent: none.
  std::function<KeyMaps()> keys;
  // Told of every restore that brought a session back.
  std::function<void(const Marker&)> restored;
  std::function<TimePoint()> now;  // absent: the system clock
  std::function<void(const std::string&)> log;
  std::string socket;  // the socket Unstick frees; empty: tmux's default socket
  std::string home;    // where panes whose folder is gone start; empty: the user's
};

// What the restore API answers after a decision.
struct RestoreDone {
  std::string action, id;
  std::vector<std::string> sessions, skipped;
  int windows = 0, panes = 0, resumed = 0, waiting = 0, noRecord = 0;
};
Json to_json(const RestoreDone& d);

inline constexpr const char* kNotPending = "that snapshot is not the one waiting to be restored";

class MuxKeeper : public httpd::Routes, public std::enable_shared_from_this<MuxKeeper> {
 public:
  explicit MuxKeeper(KeeperOptions o);

  // What the start found: a snapshot waiting for a decision, and whether
  // the answer is sure (unsure: asked again at every tick).
  void Started(const std::optional<Snapshot>& pending, bool sure);
  // Orchestration's rebind, once orchestration exists.
  void SetRebind(RebindFn f);
  // A tick at once, then one every 10 s until stop.
  void Run(std::stop_token stop);
  // One tick.
  void Tick(const Ctx& ctx);
  bool Restoring() const { return restoring_.load(); }
  // After a window or session was closed through the API: returns at once.
  void Closed();
  // The work of Closed, within 5 s.
  void closeNow();
  // The last snapshot, on the way out: skipped when the keeper is busy for
  // more than 1 s.
  void Final();

  std::optional<PendingInfo> Pending();
  Result<RestoreDone> Resolve(const Ctx& ctx, const std::string& action, const std::string& id);
  void routes(httpd::Table& t) override;
  void versionLevels(nlohmann::json& v) const override { v["restore"] = 1; }

 private:
  // GET and POST /api/restore: what waits to be restored, and the decision.
  void pending(httpd::ResponseWriter& w, httpd::Request& r);
  void decide(httpd::ResponseWriter& w, httpd::Request& r);
  // Under mu_.
  Result<Marker> apply(const Ctx& ctx, const Snapshot& snap, const Config& cfg, bool automatic, TimePoint now);
  void save(const Ctx& ctx, Snapshot cap, const Config& cfg, TimePoint now);
  void writeScrollback(const Ctx& ctx, Snapshot snap, int lines, TimePoint now);
  void rebind(const Ctx& ctx, const Snapshot& cap);
  bool died(const Snapshot& newest, const std::optional<Snapshot>& cap, TimePoint now) const;
  std::optional<Snapshot> capture(const Ctx& ctx) const;
  std::string pendingID() const;
  void setPending(std::string id);
  void log(const std::string& line) const;
  TimePoint now() const;
  Config config() const;

  KeeperOptions o_;
  Store store_;
  std::timed_mutex mu_;
  TimePoint lastScrollback_{};
  // The scrollback files of the snapshot last written, carried to the saves
  // in between, which capture without them.
  std::string scrollbackOf_;
  std::map<std::string, std::string> scrollback_;
  std::atomic<bool> restoring_{false};
  int failed_ = 0;
  std::string failedFrom_;
  TimePoint lastReap_{};
  RebindFn rebind_;
  mutable std::mutex pmu_;
  std::string pending_;
  bool decided_ = false;
};

// /api/restore on a share that is not on tmux: 404 with its reason.
bool ServeWithoutKeeper(httpd::ResponseWriter& w, httpd::Request& r);

// The start's decision whether to make the shared session now.
struct SessionStart {
  std::optional<Snapshot> pending;
  bool sure = false;
  // The outcome of making it; ready at once when it is not made.
  std::shared_future<Result<>> made;
};
SessionStart StartSession(const Ctx& ctx, bool onTmux, const Tmux& tmux, const Store& store,
                          std::function<Result<>()> create, TimePoint now);

}  // namespace kelm::restore
