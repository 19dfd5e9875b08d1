#pragma once
// The agent's usage service: the usage report and the guard over HTTP, the
// alert loop that tells each crossing of 80 % and 95 % once per window
// period, and the heartbeat's usage list.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/usage/usage.hpp"

namespace kelm::usage {

// One newly crossed level.
struct Crossing {
  std::string Agent;
  std::optional<AccountInfo> Account;
  std::string Profile;
  Window window;
  int Level = 0;
};

// Which windows were told at which level, kept in usage/alerts.json across agents.
class Alerts {
 public:
  explicit Alerts(const Env& env);
  // The levels newly crossed in the report, highest first.
  std::vector<Crossing> Check(const std::vector<Agent>& agents, Clock::time_point now);
  const std::map<std::string, int64_t>& told() const { return told_; }

 private:
  std::string path_;
  std::map<std::string, int64_t> told_;
};

// "5-hour", "weekly", "3-day", "2-hour", "90-minute"; "" for 0 or less.
std::string WindowName(int64_t minutes);

struct ServiceOptions {
  Env env;
  std::function<void(const Crossing&)> Crossed;
};

class Service final : public httpd::Routes {
 public:
  explicit Service(ServiceOptions o) : o_(std::move(o)) {}
  // The report, at most 2 s old.
  Report Get();
  // The records with windows; none when polling is off or none has any.
  std::optional<Json> ForHeartbeat();
  void routes(httpd::Table& t) override;
  void versionLevels(nlohmann::json& v) const override { v["usage"] = 1, v["usageGuard"] = 1; }
  // The alert loop: a check at once, then one per period, until stop.
  void Run(std::stop_token stop, std::chrono::milliseconds period);

 private:
  // GET /api/usage; GET and PUT /api/usage/guard.
  void report(httpd::ResponseWriter& w, httpd::Request& r);
  void guard(httpd::ResponseWriter& w, httpd::Request& r);
  void setGuard(httpd::ResponseWriter& w, httpd::Request& r);
  ServiceOptions o_;
  std::mutex mu_;
  std::optional<Report> last_;
  Clock::time_point at_{};
};

}  // namespace kelm::usage
