/*
 * Works out which session is being written on a terminal. ClaudeSessions::of gets the terminal's
 * foreground processes from the lookup given to the constructor, then tries each pid's JSON file
 * in the given folders and stops at the first process with a believable one. Both steps go through
 * maps guarded by one mutex, which is let go while a lookup or a parse runs, so two threads may
 * repeat the same work. Input that cannot be parsed becomes an empty result, not an error.
 */
#include "kelm/watch/claude_sessions.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <re2/re2.h>

#include "kelm/base/subprocess.hpp"

namespace kelm::watch {

namespace {

// The whole text must be the number: 12x fails on the end pointer and an overflow on ec. A minus
// sign passes, so callers check the range.
bool integer(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool validClaudeID(std::string_view id) {
  static const RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return RE2::FullMatch(id, re);
}

// Reads the [[dd-]hh:]mm:ss form of ps. For 1-02:03:04 the loop folds 2, then 2*60+3=123, then
// 123*60+4=7384, and the day adds 86400 to make 93784 seconds. A lone number without a colon is
// refused.
std::optional<std::chrono::seconds> parseEtime(std::string_view s) {
  int64_t days = 0;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    if (!integer(s.substr(0, dash), days) || days < 0) return std::nullopt;
    s.remove_prefix(dash + 1);
  }
  std::vector<std::string_view> parts;
  while (true) {
    auto c = s.find(':');
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  int64_t secs = 0;
  for (auto p : parts) {
    int64_t v = 0;
    // -0 would parse to 0 and pass the range check, so the sign itself is refused.
    if (p.empty() || p.front() == '-' || p.front() == '+' || !integer(p, v) || v < 0) return std::nullopt;
    secs = secs * 60 + v;
  }
  return std::chrono::seconds(days * 86400 + secs);
}

// The columns are pid, pgid, tpgid and elapsed time. A process is in the foreground when its pgid
// equals the tpgid, and leads the group when its pid does too. With tpgid 100, pid 120 of group
// 100 is kept but listed after pid 100, and group 90 is dropped.
std::vector<fgProc> parseForeground(std::string_view out) {
  std::vector<fgProc> leaders, members;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t b = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > b) f.push_back(line.substr(b, i - b));
    }
    if (f.size() < 4 || f[1] != f[2]) continue;
    int64_t pid = 0;
    if (!integer(f[0], pid) || pid <= 0 || pid > INT32_MAX) continue;
    auto el = parseEtime(f[3]);
    if (!el) continue;
    (f[0] == f[2] ? leaders : members).push_back(fgProc{int(pid), *el});
  }
  leaders.insert(leaders.end(), members.begin(), members.end());
  return leaders;
}

std::vector<Proc> foregroundProcs(const std::string& tty) {
  if (tty.empty()) return {};
  std::string t = tty.starts_with("/dev/") ? tty.substr(5) : tty;
  RunOptions o;
  o.argv = {"ps", "-o", "pid=,pgid=,tpgid=,etime=", "-t", t};
  o.timeout = std::chrono::seconds(1);
  auto r = run(o);
  if (!r || r->timed_out) return {};
  auto now = std::chrono::system_clock::now();
  std::vector<Proc> out;
  for (const auto& p : parseForeground(r->out)) out.push_back(Proc{p.pid, now - p.elapsed});
  return out;
}

std::optional<std::chrono::system_clock::time_point> foregroundStart(const std::string& tty) {
  auto procs = foregroundProcs(tty);
  if (procs.empty()) return std::nullopt;
  return procs.front().Start;
}

ClaudeSessions::ClaudeSessions(ProcsOf procs) : procsOf_(std::move(procs)) {}

std::vector<Proc> ClaudeSessions::procs(const std::string& tty) {
  auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lk(mu_);
    if (auto it = fgProcs_.find(tty); it != fgProcs_.end() && now - it->second.at < std::chrono::seconds(5))
      return it->second.procs;
  }
  auto procs = procsOf_(tty);
  std::lock_guard lk(mu_);
  if (fgProcs_.size() > 256) fgProcs_.clear();
  // An empty answer is kept for the 5 s too, so a lookup that finds nothing is not repeated on
  // every call.
  fgProcs_[tty] = fgEntry{procs, now};
  return procs;
}

std::optional<claudeSessionFile> parseClaudeSession(const std::string& path) {
  auto text = readLimited(path, kMetaLimit);
  if (!text) return std::nullopt;
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  claudeSessionFile f;
  try {
    if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) f.pid = it->get<int64_t>();
    if (auto it = j.find("sessionId"); it != j.end() && it->is_string()) f.sessionId = it->get<std::string>();
    if (auto it = j.find("cwd"); it != j.end() && it->is_string()) f.cwd = it->get<std::string>();
    if (auto it = j.find("startedAt"); it != j.end() && it->is_number_integer()) f.startedAt = it->get<int64_t>();
    if (auto it = j.find("procStart"); it != j.end() && it->is_string()) f.procStart = it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (f.pid <= 0 || !validClaudeID(f.sessionId)) return std::nullopt;
  return f;
}

// Rejects a file left by an earlier process with the same pid. The session may begin at most 30 s
// before the process: with a process start of 1000000 ms, 975000 passes and 960000 does not. An
// unknown or unreadable time passes.
bool plausibleStart(const claudeSessionFile& f, const std::optional<std::chrono::system_clock::time_point>& start) {
  if (!start) return true;
  int64_t began = 0;
  if (f.startedAt > 0) {
    began = f.startedAt;
  } else if (!f.procStart.empty()) {
    std::tm tm{};
    const char* end = ::strptime(f.procStart.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
    if (!end) return true;
    // -1 lets mktime work out daylight saving for the date, which is taken as local time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == -1) return true;
    began = int64_t(t) * 1000;
  } else {
    return true;
  }
  int64_t proc = std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count();
  return began >= proc - 30000;
}

std::optional<claudeSessionFile> ClaudeSessions::read(const std::string& path, std::filesystem::file_time_type* mtime) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  if (mtime) *mtime = t;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(path); it != sessions_.end() && it->second.mtime == t && it->second.size == size)
      return it->second.valid ? std::optional(it->second.file) : std::nullopt;
  }
  auto f = parseClaudeSession(path);
  std::lock_guard lk(mu_);
  if (sessions_.size() > 256) sessions_.clear();
  // Time and size were taken before the parse, so if either changes in between, the entry no
  // longer matches and the next call parses again. A bad file is remembered as invalid under the
  // same rule.
  sessions_[path] = sessEntry{t, size, f.value_or(claudeSessionFile{}), f.has_value()};
  return f;
}

std::pair<std::string, std::string> ClaudeSessions::of(const std::string& tty, std::vector<std::string> dirs) {
  if (tty.empty() || dirs.empty()) return {};
  auto procs = this->procs(tty);
  // Only a strictly newer file replaces the best one, so with equal times the first folder in
  // sorted order wins, whatever order the caller gave.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& p : procs) {
    std::optional<claudeSessionFile> best;
    std::filesystem::file_time_type bestAt{};
    for (const auto& d : dirs) {
      std::filesystem::file_time_type at{};
      auto f = read(d + "/sessions/" + std::to_string(p.PID) + ".json", &at);
      if (!f || f->pid != p.PID || !plausibleStart(*f, p.Start)) continue;
      if (!best || at > bestAt) {
        best = f;
        bestAt = at;
      }
    }
    // A cwd that is not absolute is dropped, but the id is still returned.
    if (best) return {best->sessionId, best->cwd.starts_with("/") ? best->cwd : ""};
  }
  return {};
}

}  // namespace kelm::watch
