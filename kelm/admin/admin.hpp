#pragma once
// The agent's own upkeep over HTTP: which coding agents carry kelm's hooks
// and installing them, the automatic hook updates, and upgrading kelm in
// place while the share keeps running (/api/hooks, /api/hooks/auto,
// /api/hooks/install, /api/upgrade); and the release notes (/api/whatsnew).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace kelm::admin {

struct AdminOptions {
  // The running kelm's version ("dev" for a development build).
  std::string Version;
  // The facts that decide whether this kelm may upgrade itself.
  std::function<upgrade::Machine()> Machine;
  // The newest published version; may be absent.
  std::shared_ptr<upgrade::Latest> Latest;
  // Starts the separate upgrade process for an upgrade id.
  std::function<Result<>(const std::string& id)> Start;
  // Whether a process still runs; may be absent.
  std::function<bool(int pid)> Alive;
  // Where the coding agents keep their settings.
  std::function<hooks::Env()> HooksEnv = hooks::DefaultEnv;
  // Called after hooks were installed; may be absent.
  std::function<void()> HooksChanged;
  // How the hook sets stand, for the version answer's hooksAuto: the agent's
  // cache, so that every version answer does not parse the agents' settings.
  // Absent: the settings are read.
  std::function<std::map<std::string, hooks::SetInfo>()> HookSets;
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;
};

// One coding agent's outcome of an install.
struct HookResult {
  std::string id, name, file;
  bool changed = false;
  std::string backup, note, error;
  Json to_json() const;
};

class Admin : public httpd::Routes, public httpd::InfoAbility {
 public:
  explicit Admin(AdminOptions o);
  void routes(httpd::Table& t) override;
  // The update availability: the version answer's "upgrade".
  upgrade::Info VersionInfo() const;
  // {"upgrade": VersionInfo, "hooksAuto": whether automatic hook updates are
  // in force}: what the version answer takes from this service.
  Json Info() const override;
  // The stored status; an upgrade whose process died is finished as failed first.
  upgrade::Status status() const;
  Json statusBody(const upgrade::Status& s) const;

 private:
  upgrade::Status statusLocked() const;
  void start(httpd::ResponseWriter& w);
  Json hooksBody(const std::vector<HookResult>* results) const;
  // GET /api/hooks, POST /api/hooks/install and /api/hooks/auto, GET and
  // POST /api/upgrade.
  void hooks(httpd::ResponseWriter& w, httpd::Request& r);
  void installHooks(httpd::ResponseWriter& w, httpd::Request& r);
  void setAuto(httpd::ResponseWriter& w, httpd::Request& r);
  void upgradeStatus(httpd::ResponseWriter& w, httpd::Request& r);
  void startUpgrade(httpd::ResponseWriter& w, httpd::Request& r);
  // Whether a change comes from our own pages or a program; if not, refused.
  bool sameSite(httpd::ResponseWriter& w, const httpd::Request& r) const;
  hooks::Env env() const { return o_.HooksEnv ? o_.HooksEnv() : hooks::DefaultEnv(); }
  upgrade::Machine machine() const;
  int64_t nowMs() const;

  AdminOptions o_;
  // Held for the whole of an upgrade start, so that two never overlap, and
  // while a dead upgrade is finished, so that finishing an old record never
  // overwrites the one a start has just written.
  mutable std::mutex mu_;
};

// Starts `kelm __upgrade --id <id>` of the program at path in a process
// session of its own, its output in upgrade.log (emptied first), so that it
// outlives the agent it replaces; the agent only reaps it.
Result<> StartUpgradeOf(const std::string& program, const std::string& id);
// The same for the running program.
Result<> StartUpgrade(const std::string& id);

// The changelog the maker publishes, fetched on demand and held for ten
// minutes; one fetch at a time, shared by every request that waits for it.
class WhatsNew : public httpd::Routes {
 public:
  using Releases = std::vector<upgrade::Release>;
  using FetchFn = std::function<Result<Releases>(std::chrono::milliseconds limit)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // fetch defaults to the changelog of version's channel on the download server.
  explicit WhatsNew(std::string version, FetchFn fetch = nullptr, Clock now = std::chrono::steady_clock::now);
  void routes(httpd::Table& t) override;
  // GET /api/whatsnew.
  void changes(httpd::ResponseWriter& w, httpd::Request& r);
  // The releases, waiting for a fetch when the held list is missing or old.
  Result<Releases> get();
  // The same, given to done once known: at once from memory, else when the
  // fetch under way (started now when none is) ends.
  void get(std::function<void(const Result<Releases>&)> done);

 private:
  struct State {
    std::mutex mu;
    std::optional<Releases> releases;
    std::chrono::steady_clock::time_point at{};
    bool fetching = false;
    std::vector<std::function<void(const Result<Releases>&)>> waiting;
  };
  std::string version_;
  FetchFn fetch_;
  Clock now_;
  // Shared with a fetch that may outlive a request.
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace kelm::admin
