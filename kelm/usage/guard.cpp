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

namespace kelm::usage {

namespace fs = std::filesystem;

namespace {

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Files the usage readers take are small; a larger one is not ours.
constexpr uintmax_t kRecordLimit = 1 << 20;

std::optional<Json> readRecord(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec || size > kRecordLimit) return std::nullopt;
  auto j = read_json(p.string());
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

template <class T>
T num(const Json& j, const char* key, T fallback = T{}) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : fallback;
}
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<Window> windowsOf(const Json& j) {
  std::vector<Window> out;
  auto it = j.find("windows");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& w : *it) {
    if (!w.is_object()) continue;
    Window x;
    x.id = str(w, "id");
    x.kind = str(w, "kind");
    x.label = str(w, "label");
    x.minutes = num<int64_t>(w, "minutes");
    x.usedPercent = num<double>(w, "usedPercent");
    x.resetsAt = num<int64_t>(w, "resetsAt");
    if (auto r = w.find("reset"); r != w.end() && r->is_boolean()) x.reset = r->get<bool>();
    out.push_back(std::move(x));
  }
  return out;
}

// The names of the folder's files that begin with prefix and end in ".json", ascending.
std::vector<std::string> filesLike(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".json")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string localClock(int64_t ms, bool weekday) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::time_t t = ms / 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  if (weekday)
    std::snprintf(buf, sizeof buf, "%s %02d:%02d", days[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::string pct(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", x);
  return buf;
}

}  // namespace

Env DefaultEnv(const std::string& kelmHome) {
  Env e;
  e.Home = userHome();
  e.StateDir = kelmHome;
  e.ClaudeDir = envOr("CLAUDE_CONFIG_DIR", join_path(e.Home, ".claude"));
  e.CodexDir = envOr("CODEX_HOME", join_path(e.Home, ".codex"));
  return e;
}

std::vector<Agent> readClaude(const Env& env) {
  fs::path dir = fs::path(env.StateDir) / "usage";
  struct Poll {
    int64_t observedAt = 0;
    std::vector<Window> windows;
  };
  std::map<std::string, Poll> polled;
  for (const auto& name : filesLike(dir, "poll-claude-")) {
    auto j = readRecord(dir / name);
    if (!j) continue;
    auto w = windowsOf(*j);
    if (w.empty()) continue;
    polled[str(*j, "configDir")] = Poll{num<int64_t>(*j, "observedAt"), std::move(w)};
  }
  std::vector<Agent> out;
  auto finish = [&](Agent a, const std::string& configDir) {
    a.agent = "claude";
    a.state = "ok";
    if (!configDir.empty()) a.profile = base_name(configDir);
    out.push_back(std::move(a));
  };
  std::map<std::string, bool> seen;
  for (const auto& name : filesLike(dir, "claude-")) {
    auto j = readRecord(dir / name);
    if (!j) continue;
    Agent a;
    a.windows = windowsOf(*j);
    if (a.windows.empty()) continue;
    a.source = "statusline";
    a.observedAt = num<int64_t>(*j, "observedAt");
    std::string configDir = str(*j, "configDir");
    if (auto p = polled.find(configDir); p != polled.end() && p->second.observedAt > a.observedAt) {
      a.source = "poll";
      a.observedAt = p->second.observedAt;
      a.windows = p->second.windows;
    }
    seen[configDir] = true;
    finish(std::move(a), configDir);
  }
  for (auto& [configDir, p] : polled) {
    if (seen.count(configDir)) continue;
    Agent a;
    a.source = "poll";
    a.observedAt = p.observedAt;
    a.windows = p.windows;
    finish(std::move(a), configDir);
  }
  return out;
}

GuardConfig ReadGuard(const Env& env) {
  GuardConfig c;
  auto j = readRecord(fs::path(env.StateDir) / "usage" / "guard.json");
  if (!j) return c;
  if (auto on = j->find("on"); on != j->end() && on->is_boolean()) c.On = on->get<bool>();
  if (auto a = j->find("agents"); a != j->end() && a->is_object())
    for (const auto& [kind, l] : a->items()) {
      if (!l.is_object()) continue;
      // A missing key reads as 0, which the fall-backs then judge.
      c.Agents[kind] = GuardLimits{num<double>(l, "m"), num<double>(l, "floor")};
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
  std::string name = rec.agent == "claude" ? "Claude" : rec.agent == "codex" ? "Codex" : rec.agent;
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
  int64_t nowMs = unix_millis(now);
  auto lim = effectiveLimits(c, kind);
  // Only Claude Code's loops can be stopped from its hooks; other kinds have no
  // record here and get no data.
  std::vector<Agent> recs = kind == "claude" ? readClaude(env) : std::vector<Agent>{};
  for (auto& r : recs)
    for (auto& w : r.windows)
      if (w.resetsAt > 0 && w.resetsAt <= nowMs) {
        w.usedPercent = 0;
        w.reset = true;
      }
  for (const auto& r : recs)
    if (r.profile == profile) return Judge(now, lim.M, lim.Floor, r);
  return GuardVerdict{kind, profile, false, true, "no reading of its limits", 0, 0, lim.M, lim.Floor};
}

}  // namespace kelm::usage
