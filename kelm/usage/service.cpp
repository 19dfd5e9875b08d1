/*
 * Serves usage reports and the guard switch over HTTP, feeds the heartbeat, and raises alerts as
 * windows fill up. The HTTP handlers and the heartbeat share one cached report through Get, which
 * holds a mutex. The alert loop in Run reads afresh each round and owns its Alerts object, so it
 * neither uses nor refreshes that cache. What has been told is saved to disk, so a restart does
 * not repeat it.
 */
#include "kelm/usage/service.hpp"

#include <condition_variable>
#include <sstream>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"

#include "kelm/usage/guard.hpp"
#include "kelm/usage/internal.hpp"

namespace kelm::usage {

using namespace std::chrono;

namespace {

constexpr int64_t kDay = 24 * 3600 * 1000LL;

void answer(httpd::ResponseWriter& w, int status, const Json& v,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("cache-control", "no-store");
  httpd::writeJSON(w, status, v, std::move(headers));
}

void refuse(httpd::ResponseWriter& w, int status, const std::string& text,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  answer(w, status, Json{{"error", text}}, std::move(headers));
}

}  // namespace

std::string WindowName(int64_t minutes) {
  if (minutes == 300) return "5-hour";
  // Must come before the day test, which would turn 10080 into "7-day".
  if (minutes == 10080) return "weekly";
  if (minutes <= 0) return "";
  if (minutes % 1440 == 0) return std::to_string(minutes / 1440) + "-day";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + "-hour";
  return std::to_string(minutes) + "-minute";
}

Alerts::Alerts(const Env& env) : path_(env.StateDir + "/usage/alerts.json") {
  auto j = readRecord(path_);
  if (!j) return;
  for (const auto& [k, v] : j->items())
    if (v.is_number_integer()) told_[k] = v.get<int64_t>();
}

std::vector<Crossing> Alerts::Check(const std::vector<Agent>& agents, Clock::time_point now) {
  int64_t nowMs = unix_millis(now);
  std::vector<Crossing> out;
  bool changed = false;
  for (const auto& a : agents)
    for (const auto& w : a.windows) {
      if (w.reset) continue;
      int level = 0;
      for (int l : kLevels)
        if (w.usedPercent >= l) level = l;
      if (!level) continue;
      // Profiles signed in to one account share its limits, so the account id comes first and the
      // profile stands in when no account is known.
      std::string account = a.account ? a.account->id : a.profile;
      // Rounds to the nearest ten minutes, so a reset time that wobbles keeps its key:
      // 1800003600000 and one minute later both give 3000006.
      int64_t bucket = w.resetsAt ? (w.resetsAt + 300000) / 600000 : 0;
      auto key = [&](int l) {
        return a.agent + "|" + account + "|" + w.id + "|" + std::to_string(bucket) + "|" + std::to_string(l);
      };
      if (told_.count(key(level))) continue;
      int64_t stamp = w.resetsAt ? w.resetsAt : nowMs + 7 * kDay;
      // Lower levels are marked too. After a jump straight to 95, a later reading of 81 stays
      // quiet.
      for (int l : kLevels)
        if (l <= level) told_[key(l)] = stamp;
      changed = true;
      out.push_back(Crossing{a.agent, a.account, a.profile, w, level});
    }
  // The sweep runs after the lookups, so an expired entry still silences its window in this check.
  // An entry without a reset time gets 7 days here plus 1 day of grace.
  for (auto it = told_.begin(); it != told_.end();)
    if (it->second < nowMs - kDay) {
      it = told_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  if (changed) {
    Json j = Json::object();
    for (const auto& [k, v] : told_) j[k] = v;
    // Not written is not lost: the map stays current and goes out at the next change.
    if (make_dirs(dir_name(path_), 0700)) (void)writeFile(path_, j.dump());
  }
  // Stable, so crossings of equal level keep the report's order.
  std::stable_sort(out.begin(), out.end(), [](const Crossing& x, const Crossing& y) { return x.Level > y.Level; });
  return out;
}

Report Service::Get() {
  std::lock_guard lk(mu_);
  auto now = o_.env.now();
  // If the clock steps back the difference is negative and would pass the 2-second test, so that
  // case forces a new read.
  if (last_ && now - at_ < seconds(2) && now >= at_) return *last_;
  last_ = Read(o_.env);
  at_ = now;
  return *last_;
}

std::optional<Json> Service::ForHeartbeat() {
  if (PollOff(o_.env)) return std::nullopt;
  Json list = Json::array();
  for (const auto& a : Get().agents)
    if (!a.windows.empty()) list.push_back(toJSON(a));
  if (list.empty()) return std::nullopt;
  return list;
}

void Service::routes(httpd::Table& t) {
  t.add(httpd::refusing(httpd::exact("usage", "GET", "/api/usage", KELM_HANDLER(Service::report)),
                        [](httpd::ResponseWriter& w) { refuse(w, 405, "method not allowed", {{"Allow", "GET"}}); }));
  auto guardNotAllowed = [](httpd::ResponseWriter& w) {
    refuse(w, 405, "method not allowed", {{"Allow", "GET, PUT"}});
  };
  t.add(httpd::refusing(httpd::exact("usage", "GET", "/api/usage/guard", KELM_HANDLER(Service::guard)), guardNotAllowed));
  t.add(httpd::refusing(httpd::exact("usage", "PUT", "/api/usage/guard", KELM_HANDLER(Service::setGuard)),
                        guardNotAllowed));
}

void Service::report(httpd::ResponseWriter& w, httpd::Request&) {
  Report rep = Get();
  Json out = toJSON(rep);
  out["guard"] = GuardStatus(ReadGuard(o_.env), rep, o_.env.now());
  answer(w, 200, out);
}

void Service::setGuard(httpd::ResponseWriter& w, httpd::Request& r) {
  // One JSON value from the first 4096 bytes; what follows it does not count.
  std::istringstream in(r.body.substr(0, 4096));
  Json j;
  try {
    in >> j;
  } catch (const Json::exception&) {
    j = nullptr;
  }
  auto on = j.is_object() ? j.find("on") : Json::iterator();
  if (!j.is_object() || on == j.end() || !on->is_boolean()) return refuse(w, 400, "want {\"on\": true|false}");
  if (auto s = SetGuard(on->get<bool>(), o_.env); !s) return refuse(w, 500, s.error().message());
  // Answers with the state read back from the file just written.
  guard(w, r);
}

void Service::guard(httpd::ResponseWriter& w, httpd::Request&) {
  answer(w, 200, GuardStatus(ReadGuard(o_.env), Get(), o_.env.now()));
}

void Service::Run(std::stop_token stop, milliseconds period) {
  if (!o_.Crossed) return;
  Alerts alerts(o_.env);
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    Report rep = Read(o_.env);
    for (const auto& c : alerts.Check(rep.agents, o_.env.now())) o_.Crossed(c);
    std::unique_lock lk(mu);
    // The predicate is constantly false, so wait_for returns false on timeout and on stop alike;
    // stop_requested tells the two apart. The mutex protects no data and exists for the wait.
    if (cv.wait_for(lk, stop, period, [] { return false; }) || stop.stop_requested()) return;
  }
}

}  // namespace kelm::usage
