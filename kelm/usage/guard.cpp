#include "kelm/usage/guard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/usage/internal.hpp"

namespace kelm::usage {

namespace fs = std::filesystem;

namespace {

std::string pct(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", x);
  return buf;
}

std::string agentName(const std::string& kind) {
  return kind == "claude" ? "Claude" : kind == "codex" ? "Codex" : kind;
}

}  // namespace

std::string guardPath(const Env& env) { return env.StateDir + "/usage/guard.json"; }

GuardConfig ReadGuard(const Env& env) {
  GuardConfig c;
  auto j = readRecord(guardPath(env));
  if (!j) return c;
  if (auto on = j->find("on"); on != j->end() && on->is_boolean()) c.On = on->get<bool>();
  if (auto a = j->find("agents"); a != j->end() && a->is_object())
    for (const auto& [kind, l] : a->items()) {
      if (!l.is_object()) continue;
      // A missing key reads as 0, which the fall-backs then judge.
      c.Agents[kind] = GuardLimits{numOf<double>(l, "m"), numOf<double>(l, "floor")};
    }
  return c;
}

GuardLimits effectiveLimits(const GuardConfig& c, const std::string& kind) {
  GuardLimits out;
  if (auto it = c.Agents.find(kind); it != c.Agents.end()) {
    if (it->second.M >= 0 && it->second.M <= 1) out.M = it->second.M;
    if (it->second.Floor > 0 && it->second.Floor <= 1) out.Floor = it->second.Floor;
  }
  return out;
}

GuardVerdict Judge(std::chrono::system_clock::time_point now, double m, double floor, const Agent& rec) {
  GuardVerdict v{rec.agent, rec.profile, false, false, "", 0, 0, m, floor};
  auto noData = [&](std::string why) {
    v.NoData = true;
    v.Reason = std::move(why);
    return v;
  };
  if (rec.state != "ok" || rec.observedAt == 0) return noData("no reading of its limits");
  int64_t nowMs = unix_millis(now);
  int64_t age = nowMs - rec.observedAt;
  if (age > 3600 * 1000) {
    int64_t minutes = (age + 30 * 1000) / (60 * 1000);
    return noData("the last reading is " + duration_text(std::chrono::minutes(minutes)) + " old");
  }
  const Window* weekly = nullptr;
  for (const auto& w : rec.windows)
    if (w.kind == "weekly" && (!weekly || w.usedPercent > weekly->usedPercent)) weekly = &w;
  if (!weekly) return noData("no weekly window");
  if (weekly->reset) {
    v.Left = v.TimeLeft = 1;
    return v;
  }
  if (weekly->resetsAt == 0 || weekly->minutes == 0) return noData("the weekly window has no reset time");
  v.Left = (100 - weekly->usedPercent) / 100;
  v.TimeLeft = std::clamp(double(weekly->resetsAt - nowMs) / double(weekly->minutes * 60 * 1000), 0.0, 1.0);
  std::string name = agentName(rec.agent);
  if (!rec.profile.empty()) name += " (" + rec.profile + ")";
  std::string resets = "resets " + localClock(weekly->resetsAt, true);
  if (v.Left < v.TimeLeft - m) {
    v.Stop = true;
    v.Reason = name + "'s weekly limit is going faster than the week: " + pct(v.Left * 100) + "% left with " +
               pct(v.TimeLeft * 100) + "% of the week to go (stops under " + pct((v.TimeLeft - m) * 100) + "%; " +
               resets + ")";
  } else if (v.Left < floor) {
    v.Stop = true;
    v.Reason = name + "'s weekly limit is nearly out: " + pct(v.Left * 100) + "% left, under the floor of " +
               pct(floor * 100) + "% (" + resets + ")";
  }
  if (v.Stop)
    for (const auto& w : rec.windows)
      if (w.kind == "session" && w.resetsAt > 0 && !w.reset) {
        v.Reason += "; the 5-hour window is " + pct(w.usedPercent) + "% used and resets " + localClock(w.resetsAt, false);
        break;
      }
  return v;
}

GuardVerdict GuardFor(const GuardConfig& c, const std::string& kind, const std::string& profile, const Env& env) {
  auto now = env.now();
  auto lim = effectiveLimits(c, kind);
  std::vector<Agent> recs;
  if (kind == "claude") recs = readClaude(env);
  else if (kind == "codex")
    if (auto c = readCodex(env)) recs.push_back(std::move(*c));
  applyResets(recs, now);
  for (const auto& r : recs)
    if (kind != "claude" || r.profile == profile) return Judge(now, lim.M, lim.Floor, r);
  return GuardVerdict{kind, profile, false, true, "no reading of its limits", 0, 0, lim.M, lim.Floor};
}

Result<> SetGuard(bool on, const Env& env) {
  GuardConfig c = ReadGuard(env);
  if (auto m = make_dirs(env.StateDir + "/usage", 0700); !m) return m;
  Json j = Json::object();
  j["on"] = on;
  if (!c.Agents.empty()) {
    Json agents = Json::object();
    for (const auto& [kind, l] : c.Agents) agents[kind] = Json{{"m", l.M}, {"floor", l.Floor}};  // std::map: sorted
    j["agents"] = std::move(agents);
  }
  return writeFile(guardPath(env), j.dump(2) + "\n");
}

Json GuardStatus(const GuardConfig& c, const Report& report, std::chrono::system_clock::time_point now) {
  Json agents = Json::array();
  for (const auto& rec : report.agents) {
    auto lim = effectiveLimits(c, rec.agent);
    auto v = Judge(now, lim.M, lim.Floor, rec);
    Json a = Json::object();
    a["agent"] = rec.agent;
    if (!rec.profile.empty()) a["profile"] = rec.profile;
    a["state"] = v.NoData ? "nodata" : v.Stop ? "stop" : "go";
    if (!v.Reason.empty()) a["reason"] = v.Reason;
    if (!v.NoData) {
      a["left"] = v.Left;
      a["timeLeft"] = v.TimeLeft;
    }
    a["m"] = v.M;
    a["floor"] = v.Floor;
    a["guarded"] = rec.agent == "claude";
    agents.push_back(std::move(a));
  }
  return Json{{"on", c.On}, {"agents", std::move(agents)}};
}

}  // namespace kelm::usage
