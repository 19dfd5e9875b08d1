/*
 * Builds the usage report by merging small JSON records in the state folder with the rate-limit
 * lines of Codex session logs. Read drives it: readClaude pairs statusline records with poll
 * records by config folder, readCodex takes the newest usable rollout reading or a newer poll, and
 * applyResets runs last over the result. A missing, oversized or malformed record counts as
 * absent, so one bad file does not fail the report. Where two sources describe the same login, the
 * later observedAt wins and a tie keeps the one that is not the poll. Env carries the folders, the
 * clock and the feed check.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <openssl/evp.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/usage/internal.hpp"
#include "kelm/usage/usage.hpp"

namespace kelm::usage {

namespace fs = std::filesystem;

// ---- helpers shared by the package ----

std::optional<std::string> readBounded(const std::string& path, std::uintmax_t limit) {
  // The size is checked before reading so that an oversized file is not loaded. A file of exactly
  // limit bytes is accepted.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  auto text = read_file(path);
  // Checked again because the file may have grown between the size query and the read.
  if (!text || text->size() > limit) return std::nullopt;
  return std::move(*text);
}

std::optional<Json> readRecord(const std::string& path) {
  auto text = readBounded(path, kRecordLimit);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value. Non-objects are refused
  // too, which lets callers use value() on the result, a call that throws on other types.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key, a value of another type and an empty string all give "", so callers cannot tell
// them apart.
std::string strOf(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<double> optNum(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string userHome() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string localClock(int64_t ms, bool weekday) {
  // English whatever the locale: the reasons read the same on every machine.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Whole seconds are enough, as the text stops at minutes. localtime_r numbers weekdays from 0
  // for Sunday, which is the order of the table.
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

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The names of the folder's files that begin with prefix and end in ".json", ascending.
std::vector<std::string> filesLike(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the loop then does not run. An error
  // partway ends the loop and keeps the names gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".json")) out.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the order of agents the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

std::optional<AccountInfo> accountOf(const Json& j) {
  auto it = j.find("account");
  if (it == j.end()) return std::nullopt;
  return accountFromJSON(*it);
}

// File times may count from a different epoch than the system clock, so they are converted before
// being compared with observedAt values.
int64_t millisOf(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return unix_millis(sys);
}

// What the last rate-limit line of a rollout file gave.
struct CodexLimits {
  std::optional<CodexWindow> primary, secondary;
  std::string planType;
  // Empty when the line's timestamp does not parse; readCodex then falls back on the file's
  // modification time.
  std::optional<Clock::time_point> at;
};

std::optional<CodexWindow> codexWindowIn(const Json& limits, const char* key) {
  auto it = limits.find(key);
  if (it == limits.end() || !it->is_object()) return std::nullopt;
  const Json& w = *it;
  // Filled by position, and the five values share one type, so a swapped pair would still compile.
  // Length and reset time each have two possible keys; codexWindowOut chooses between them.
  return CodexWindow{optNum(w, "used_percent"), optNum(w, "window_minutes"), optNum(w, "window_duration_mins"),
                     optNum(w, "resets_at"), optNum(w, "resets_in_seconds")};
}

bool usable(const std::optional<CodexWindow>& w) {
  return w && w->used_percent && std::isfinite(*w->used_percent);
}

// Reads at most the last 512 KiB and lets each usable line replace the one before, so the last one
// in the file is returned. In a 600 KiB file reading starts at 88 KiB, and limits written before
// that point are not seen.
std::optional<CodexLimits> lastCodexLimits(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::streamoff kTail = 512 * 1024;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // The partial first line of a tail does not decode and is passed over.
  in.seekg(size > kTail ? size - kTail : 0);
  std::optional<CodexLimits> found;
  std::string line;
  while (std::getline(in, line)) {
    // A cheap text test that spares parsing most of a long log. Both words may also occur in other
    // content, so the structure is checked again after parsing.
    if (line.find("\"rate_limits\"") == std::string::npos || line.find("\"token_count\"") == std::string::npos)
      continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto p = j.find("payload");
    if (p == j.end() || !p->is_object() || strOf(*p, "type") != "token_count") continue;
    auto rl = p->find("rate_limits");
    if (rl == p->end() || !rl->is_object()) continue;
    CodexLimits l;
    l.primary = codexWindowIn(*rl, "primary");
    l.secondary = codexWindowIn(*rl, "secondary");
    // A line without a finite percentage in either window must not displace an earlier reading
    // that has one.
    if (!usable(l.primary) && !usable(l.secondary)) continue;
    l.planType = strOf(*rl, "plan_type");
    l.at = parse_rfc3339(strOf(j, "timestamp"));
    found = std::move(l);
  }
  return found;
}

// The profile part of a feed file's name: "default", or 12 hex digits of the folder.
std::string profileKey(const std::string& configDir) {
  if (configDir.empty()) return "default";
  // Cleaned before hashing so that spellings clean_path reduces to the same path share one file
  // name.
  std::string cleaned = clean_path(configDir);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(cleaned.data(), cleaned.size(), d, &len, EVP_sha256(), nullptr);
  // The first 6 digest bytes give the 12 digits.
  return hex(std::string_view(reinterpret_cast<const char*>(d), 6));
}

}  // namespace

// ---- records ----

Json toJSON(const Window& w) {
  // Empty, zero and false optional fields are left out, while minutes and usedPercent are written
  // even at 0. windowsFrom takes the same keys back, so the two must change together.
  Json j = Json::object();
  j["id"] = w.id;
  j["kind"] = w.kind;
  if (!w.label.empty()) j["label"] = w.label;
  j["minutes"] = w.minutes;
  j["usedPercent"] = w.usedPercent;
  if (w.resetsAt != 0) j["resetsAt"] = w.resetsAt;
  if (w.reset) j["reset"] = true;
  return j;
}

// Anything but an array gives an empty list, which callers treat as no reading. Entries that are
// not objects are skipped without dropping the rest.
std::vector<Window> windowsFrom(const Json& list) {
  std::vector<Window> out;
  if (!list.is_array()) return out;
  for (const auto& w : list) {
    if (!w.is_object()) continue;
    Window x;
    x.id = strOf(w, "id");
    x.kind = strOf(w, "kind");
    x.label = strOf(w, "label");
    x.minutes = numOf<int64_t>(w, "minutes");
    x.usedPercent = numOf<double>(w, "usedPercent");
    x.resetsAt = numOf<int64_t>(w, "resetsAt");
    if (auto r = w.find("reset"); r != w.end() && r->is_boolean()) x.reset = r->get<bool>();
    out.push_back(std::move(x));
  }
  return out;
}

static Json windowsJSON(const std::vector<Window>& ws) {
  Json list = Json::array();
  for (const auto& w : ws) list.push_back(toJSON(w));
  return list;
}

Json toJSON(const Agent& a) {
  Json j = Json::object();
  j["agent"] = a.agent;
  j["state"] = a.state;
  if (!a.source.empty()) j["source"] = a.source;
  if (a.observedAt != 0) j["observedAt"] = a.observedAt;
  if (!a.plan.empty()) j["plan"] = a.plan;
  // Written even when empty, so a reader of the report can rely on the key being there.
  j["windows"] = windowsJSON(a.windows);
  if (a.account) j["account"] = toJSON(*a.account);
  if (!a.profile.empty()) j["profile"] = a.profile;
  return j;
}

Json toJSON(const Report& r) {
  Json agents = Json::array();
  for (const auto& a : r.agents) agents.push_back(toJSON(a));
  Json levels = Json::array();
  for (int l : kLevels) levels.push_back(l);
  return Json{{"agents", std::move(agents)}, {"levels", std::move(levels)}};
}

Json toJSON(const PollRecord& p) {
  Json j = Json::object();
  j["agent"] = p.agent;
  if (!p.configDir.empty()) j["configDir"] = p.configDir;
  j["observedAt"] = p.observedAt;
  if (!p.plan.empty()) j["plan"] = p.plan;
  j["windows"] = windowsJSON(p.windows);
  if (p.account) j["account"] = toJSON(*p.account);
  return j;
}

// ---- the environment and the files ----

Env DefaultEnv(const std::string& kelmHome) {
  Env e;
  // Set first, because both default folders below are joined onto it.
  e.Home = userHome();
  e.StateDir = kelmHome;
  e.ClaudeDir = envOr("CLAUDE_CONFIG_DIR", join_path(e.Home, ".claude"));
  e.CodexDir = envOr("CODEX_HOME", join_path(e.Home, ".codex"));
  return e;
}

// An empty configDir gives claude-default.json. The readers find these files by their "claude-"
// prefix, so the name pattern has to match readClaude.
std::string claudeFile(const std::string& stateDir, const std::string& configDir) {
  return stateDir + "/usage/claude-" + profileKey(configDir) + ".json";
}

// Codex has one poll file whatever configDir says; any other kind gets a Claude name, one per
// profile.
std::string pollFile(const std::string& kind, const std::string& configDir, const Env& env) {
  if (kind == "codex") return env.StateDir + "/usage/poll-codex.json";
  return env.StateDir + "/usage/poll-claude-" + profileKey(configDir) + ".json";
}

std::optional<PollRecord> readPoll(const std::string& path) {
  auto j = readRecord(path);
  if (!j) return std::nullopt;
  PollRecord p;
  p.agent = strOf(*j, "agent");
  p.configDir = strOf(*j, "configDir");
  p.observedAt = numOf<int64_t>(*j, "observedAt");
  p.plan = strOf(*j, "plan");
  p.windows = windowsFrom(j->value("windows", Json()));
  p.account = accountOf(*j);
  // A record without windows is refused whole, so that a newer but empty poll cannot replace a
  // reading that has figures.
  if (p.windows.empty()) return std::nullopt;
  return p;
}

// Polling counts as on unless the file holds a boolean true under "off"; a missing or unparsable
// file therefore leaves it on.
bool PollOff(const Env& env) {
  auto j = readRecord(env.StateDir + "/usage/poll.json");
  if (!j) return false;
  auto it = j->find("off");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

Result<> SetPoll(bool on, const Env& env) {
  std::string path = env.StateDir + "/usage/poll.json";
  if (on) {
    // On is stored as the absence of the file, so one that is already gone is a success and the
    // call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys(errno, "remove " + path));
    return {};
  }
  // The folder must exist before the write, and on a fresh state folder this may be the first
  // thing stored there.
  if (auto m = make_dirs(env.StateDir + "/usage", 0700); !m) return m;
  return writeFile(path, R"({"off":true})");
}

Result<> writeFile(const std::string& path, std::string_view bytes) { return write_file_atomic(path, bytes, 0600); }

double clampPercent(double x) {
  // NaN has to be caught first, since clamp would pass it through. Infinities are clamped to 0 or
  // 100.
  if (std::isnan(x)) return 0;
  x = std::clamp(x, 0.0, 100.0);
  // Keeps one decimal: 33.33 becomes 333.3, rounds to 333 and gives 33.3.
  return std::round(x * 10) / 10;
}

// Turns the raw numbers of a rollout line into a report window. readAt is the moment of the
// reading, needed only where the reset is given as seconds from then.
Window codexWindowOut(const std::string& id, const CodexWindow& w, std::optional<Clock::time_point> readAt) {
  Window out;
  out.id = id;
  out.usedPercent = clampPercent(w.used_percent.value_or(0));
  double len = w.window_minutes ? *w.window_minutes : w.window_duration_mins ? *w.window_duration_mins : 0;
  // Converting a non-finite double to an integer is undefined, so such a length becomes 0 and the
  // kind "other".
  if (!std::isfinite(len)) len = 0;
  // One minute of slack lets 299.5 count as 300 and 10079 as 10080. A length of 10078.5 is 1.5
  // away, is cut to 10078 and stays "other".
  if (std::abs(len - 300) <= 1) len = 300;
  else if (std::abs(len - 10080) <= 1) len = 10080;
  out.minutes = int64_t(len);
  out.kind = out.minutes == 300 ? "session" : out.minutes == 10080 ? "weekly" : "other";
  if (w.resets_at && *w.resets_at > 0 && std::isfinite(*w.resets_at)) {
    double r = *w.resets_at;
    // Accepts seconds or milliseconds: 1700000000 is below 1e10 and is multiplied by 1000, while
    // 1700000000000 is kept. With no usable reset value resetsAt stays 0, which applyResets passes
    // over.
    out.resetsAt = r > 1e10 ? int64_t(r) : int64_t(r * 1000);
  } else if (w.resets_in_seconds && readAt && std::isfinite(*w.resets_in_seconds)) {
    auto at = *readAt + std::chrono::nanoseconds(int64_t(*w.resets_in_seconds * 1e9));
    out.resetsAt = unix_millis(std::chrono::time_point_cast<Clock::duration>(at));
  }
  return out;
}

// Walks sessions/year/month/day and returns the rollout files modified at or after cutoff, newest
// first. Folder dates only save work; the modification time decides.
std::vector<std::string> codexFiles(const std::string& codexDir, Clock::time_point cutoff) {
  using namespace std::chrono;
  // Folder dates are read as local midnight but the cutoff is floored to a UTC day, so a further
  // day of slack keeps the folder of the cutoff day itself.
  auto dayCut = floor<days>(cutoff) - hours(24);
  std::vector<std::pair<int64_t, std::string>> found;
  int64_t cutMs = unix_millis(cutoff);
  auto subdirs = [](const fs::path& p) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) out.push_back(it->path());
    }
    return out;
  };
  auto digits = [](const std::string& s, std::size_t n, int& out) {
    // Length and digits are checked before stoi, so it can neither throw nor overflow here.
    if (s.size() != n || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    out = std::stoi(s);
    return true;
  };
  for (const auto& y : subdirs(fs::path(codexDir) / "sessions"))
    for (const auto& m : subdirs(y))
      for (const auto& d : subdirs(m)) {
        int yy = 0, mm = 0, dd = 0;
        // Folders whose names do not form a date skip this filter and are still searched.
        if (digits(y.filename().string(), 4, yy) && digits(m.filename().string(), 2, mm) &&
            digits(d.filename().string(), 2, dd) && mm >= 1 && mm <= 12 && dd >= 1 && dd <= 31) {
          std::tm tm{};
          tm.tm_year = yy - 1900;
          tm.tm_mon = mm - 1;
          tm.tm_mday = dd;
          // Lets mktime work out whether daylight saving applied on that day.
          tm.tm_isdst = -1;
          std::time_t t = std::mktime(&tm);
          // A result of -1 means the date could not be converted; the folder is then searched
          // rather than dropped.
          if (t != -1 && Clock::from_time_t(t) < dayCut) continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code e2;
          if (it->is_directory(e2)) continue;
          std::string name = it->path().filename().string();
          if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
          auto mt = it->last_write_time(e2);
          if (e2) continue;
          int64_t ms = millisOf(mt);
          if (ms < cutMs) continue;
          found.emplace_back(ms, it->path().string());
        }
      }
  // readCodex tries only the first few, so the newest must come first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [ms, p] : found) out.push_back(std::move(p));
  return out;
}

// ---- readers ----

std::vector<Agent> readClaude(const Env& env) {
  fs::path dir = fs::path(env.StateDir) / "usage";
  // Keyed by the configDir inside the record, not by file name. If two files name the same folder,
  // the later name in sorted order wins.
  std::map<std::string, PollRecord> polled;
  for (const auto& name : filesLike(dir, "poll-claude-"))
    if (auto p = readPoll((dir / name).string())) polled[p->configDir] = std::move(*p);
  std::vector<Agent> out;
  // Completes an agent from either source. An account stored with the record goes before a lookup
  // of the folder's current login, and the plan is taken from whichever account results.
  auto finish = [&](Agent a, const std::string& configDir) {
    a.agent = "claude";
    a.state = "ok";
    if (!configDir.empty()) a.profile = base_name(configDir);
    if (!a.account) a.account = ClaudeAccount(env.Home, configDir);
    if (a.account) a.plan = a.account->plan;
    out.push_back(std::move(a));
  };
  std::set<std::string> seen;
  // Poll files begin with "poll-", so this prefix does not pick them up again.
  for (const auto& name : filesLike(dir, "claude-")) {
    auto j = readRecord((dir / name).string());
    if (!j) continue;
    Agent a;
    a.windows = windowsFrom(j->value("windows", Json()));
    // Skipped before the folder is marked as seen, so a poll record for it can still be reported
    // below.
    if (a.windows.empty()) continue;
    a.source = "statusline";
    a.observedAt = numOf<int64_t>(*j, "observedAt");
    a.account = accountOf(*j);
    std::string configDir = strOf(*j, "configDir");
    // Strictly newer: at equal times the statusline reading stays.
    if (auto p = polled.find(configDir); p != polled.end() && p->second.observedAt > a.observedAt) {
      a.source = "poll";
      a.observedAt = p->second.observedAt;
      a.windows = p->second.windows;
      if (p->second.account) a.account = p->second.account;
    }
    // Marked whichever source won, otherwise the loop over polls would report the same folder
    // twice.
    seen.insert(configDir);
    finish(std::move(a), configDir);
  }
  for (auto& [configDir, p] : polled) {
    if (seen.count(configDir)) continue;
    Agent a;
    a.source = "poll";
    a.observedAt = p.observedAt;
    a.windows = p.windows;
    a.account = p.account;
    finish(std::move(a), configDir);
  }
  return out;
}

// Gives nullopt only when there is no Codex folder. With a folder but no reading the agent is
// returned as "waiting", without windows.
std::optional<Agent> readCodex(const Env& env) {
  if (!isDir(env.CodexDir)) return std::nullopt;
  Agent a;
  a.agent = "codex";
  a.state = "waiting";
  a.source = "session-file";
  a.account = CodexAccount(env.CodexDir);
  auto now = env.now();
  auto files = codexFiles(env.CodexDir, now - std::chrono::hours(24 * 21));
  // The limit of 6 counts files opened, not readings found, which bounds the work when recent
  // sessions hold no limits.
  for (std::size_t i = 0; i < files.size() && i < 6; ++i) {
    auto l = lastCodexLimits(files[i]);
    if (!l) continue;
    Clock::time_point at;
    if (l->at) {
      at = *l->at;
    } else {
      std::error_code ec;
      auto mt = fs::last_write_time(files[i], ec);
      // If this time cannot be read either, the epoch is used. observedAt becomes 0, and any poll
      // with a positive time replaces the reading.
      at = ec ? Clock::time_point() : std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(mt));
    }
    a.state = "ok";
    a.observedAt = unix_millis(at);
    a.plan = codexPlan(l->planType);
    // The plan named in the log goes first; the login's plan only fills a gap.
    if (a.plan.empty() && a.account) a.plan = a.account->plan;
    if (usable(l->primary)) a.windows.push_back(codexWindowOut("primary", *l->primary, at));
    if (usable(l->secondary)) a.windows.push_back(codexWindowOut("secondary", *l->secondary, at));
    break;
  }
  // Without a rollout reading observedAt is still 0, so a dated poll also ends the "waiting"
  // state. Its windows replace the earlier ones as a whole, while plan and account are kept where
  // the poll has none.
  if (auto p = readPoll(pollFile("codex", "", env)); p && p->observedAt > a.observedAt) {
    a.state = "ok";
    a.source = "poll";
    a.observedAt = p->observedAt;
    a.windows = p->windows;
    if (!p->plan.empty()) a.plan = p->plan;
    if (p->account) a.account = p->account;
    if (a.plan.empty() && a.account) a.plan = a.account->plan;
  }
  return a;
}

void applyResets(std::vector<Agent>& agents, Clock::time_point now) {
  int64_t nowMs = unix_millis(now);
  for (auto& a : agents)
    for (auto& w : a.windows)
      if (w.resetsAt > 0 && w.resetsAt <= nowMs) {
        w.usedPercent = 0;
        w.reset = true;
      }
}

Report Read(const Env& env) {
  Report r;
  r.agents = readClaude(env);
  if (!r.agents.empty()) {
    // Without a feed check the source is left as it is. Agents whose figures came from a poll do
    // not depend on the feed and keep theirs.
    if (env.ClaudeFeed && !env.ClaudeFeed())
      for (auto& a : r.agents)
        if (a.source == "statusline") a.source = "statusline-off";
  } else if (isDir(env.ClaudeDir)) {
    Agent a;
    a.agent = "claude";
    // "waiting" needs a feed check that answers true; with no check set the state is "setup".
    a.state = env.ClaudeFeed && env.ClaudeFeed() ? "waiting" : "setup";
    const char* cfg = std::getenv("CLAUDE_CONFIG_DIR");
    a.account = ClaudeAccount(env.Home, cfg ? cfg : "");
    if (a.account) a.plan = a.account->plan;
    r.agents.push_back(std::move(a));
  }
  if (auto c = readCodex(env)) r.agents.push_back(std::move(*c));
  // Done after both readers, so Claude and Codex windows are held to the same moment.
  applyResets(r.agents, env.now());
  return r;
}

}  // namespace kelm::usage
