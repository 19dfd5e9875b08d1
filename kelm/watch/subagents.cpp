// Subagents: the tool calls that announce them, their items with order and
// bounds, and their recovery from Claude Code's own files; the foreground
// processes of a terminal and Claude Code's per-process session files.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include <re2/re2.h>

#include "kelm/base/subprocess.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

constexpr std::size_t kMetaLimit = 64 << 10;
constexpr std::size_t kItemLimit = 12;
constexpr std::size_t kSpawnLimit = 16;
constexpr int64_t kSpawnAge = 120000;

std::string textOf(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool validClaudeID(std::string_view id) {
  static const RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return RE2::FullMatch(id, re);
}

bool integer(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

int64_t fileMillis(std::filesystem::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> readLimited(const std::string& path, std::size_t limit, bool whole) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (whole && std::size_t(st.st_size) > limit)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(limit + (whole ? 1 : 0));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (whole && got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// ---- spawns and items ----

void Watcher::noteSpawnLocked(paneState& ps, const std::string& event, const Json& data, int64_t now) {
  // The hook client collapses the description already; one written by hand
  // or by another client is brought to the same form.
  std::string desc = cutText(collapseSpace(textOf(data, "agent_desc")), 80);
  if (desc.empty()) desc = textOf(data, "agent_name");
  std::string typ = textOf(data, "agent_subtype"), tool = textOf(data, "tool_use_id"),
              ref = textOf(data, "agent_ref");
  std::erase_if(ps.spawns, [&](const spawn& s) { return now - s.at >= kSpawnAge; });
  if (event == "PreToolUse") {
    if (ps.spawns.size() < kSpawnLimit) ps.spawns.push_back(spawn{tool, typ, desc, "", now});
    return;
  }
  if (event != "PostToolUse" && event != "PostToolUseFailure") return;
  if (!ref.empty()) {
    auto item = std::find_if(ps.pub.subagents.items.begin(), ps.pub.subagents.items.end(),
                             [&](const SubagentItem& i) { return i.id == ref; });
    if (item != ps.pub.subagents.items.end()) {
      if (!desc.empty()) item->description = desc;
      if (item->type.empty()) item->type = typ;
      if (!tool.empty()) {
        auto s = std::find_if(ps.spawns.begin(), ps.spawns.end(), [&](const spawn& x) { return x.toolUseID == tool; });
        if (s != ps.spawns.end()) ps.spawns.erase(s);
      }
      return;
    }
  }
  if (tool.empty()) return;
  auto s = std::find_if(ps.spawns.begin(), ps.spawns.end(), [&](const spawn& x) { return x.toolUseID == tool; });
  if (s == ps.spawns.end()) return;
  if (!ref.empty())
    s->ref = ref;
  else
    ps.spawns.erase(s);
}

std::string takeSpawn(paneState& ps, const std::string& id, const std::string& type) {
  auto s = std::find_if(ps.spawns.begin(), ps.spawns.end(), [&](const spawn& x) { return x.ref == id; });
  if (s == ps.spawns.end())
    s = std::find_if(ps.spawns.begin(), ps.spawns.end(), [&](const spawn& x) {
      return x.ref.empty() && (x.typ == type || (x.typ.empty() && type == "general-purpose"));
    });
  if (s == ps.spawns.end()) return "";
  std::string desc = s->desc;
  ps.spawns.erase(s);
  return desc;
}

void Watcher::subStartLocked(paneState& ps, const std::string& id, const std::string& type, int64_t now) {
  for (auto& it : ps.pub.subagents.items)
    if (it.id == id) {
      it.state = "running";
      it.startedAt = now;
      it.endedAt.reset();
      if (!type.empty()) it.type = type;
      return;
    }
  std::string desc = takeSpawn(ps, id, type);
  if (desc.empty())
    if (auto at = id.find('@'); at != std::string::npos) desc = id.substr(0, at);
  ps.pub.subagents.items.push_back(SubagentItem{id, type, desc, "running", now, std::nullopt});
  pruneSubItems(ps);
}

void Watcher::subEndLocked(paneState& ps, const std::string& id, const std::string& state, int64_t now) {
  for (auto& it : ps.pub.subagents.items)
    if (it.id == id) {
      it.state = state;
      it.endedAt = now;
      pruneSubItems(ps);
      return;
    }
}

void pruneSubItems(paneState& ps) {
  auto& items = ps.pub.subagents.items;
  if (items.size() <= kItemLimit) return;
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].state != "running") ended.push_back(i);
  auto endOf = [&](std::size_t i) { return items[i].endedAt.value_or(items[i].startedAt); };
  std::stable_sort(ended.begin(), ended.end(), [&](std::size_t a, std::size_t b) { return endOf(a) < endOf(b); });
  std::size_t remove = std::min(items.size() - kItemLimit, ended.size());
  std::vector<bool> gone(items.size(), false);
  for (std::size_t k = 0; k < remove; ++k) gone[ended[k]] = true;
  std::vector<SubagentItem> kept;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(items[i]));
  items = std::move(kept);
}

std::vector<SubagentItem> subItemsView(const paneState& ps) {
  auto out = ps.pub.subagents.items;
  std::sort(out.begin(), out.end(), [](const SubagentItem& a, const SubagentItem& b) {
    bool ra = a.state == "running", rb = b.state == "running";
    if (ra != rb) return ra;
    if (a.startedAt != b.startedAt) return a.startedAt < b.startedAt;
    return a.id < b.id;
  });
  return out;
}

// ---- foreground processes ----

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
    if (p.empty() || p.front() == '-' || p.front() == '+' || !integer(p, v) || v < 0) return std::nullopt;
    secs = secs * 60 + v;
  }
  return std::chrono::seconds(days * 86400 + secs);
}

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

std::vector<Proc> Watcher::ttyProcs(const std::string& tty) {
  auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lk(claudeSessMu_);
    if (auto it = fgProcs_.find(tty); it != fgProcs_.end() && now - it->second.at < std::chrono::seconds(5))
      return it->second.procs;
  }
  auto procs = opts_.Procs(tty);
  std::lock_guard lk(claudeSessMu_);
  if (fgProcs_.size() > 256) fgProcs_.clear();
  fgProcs_[tty] = fgEntry{procs, now};
  return procs;
}

// ---- Claude Code's session files ----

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

bool plausibleStart(const claudeSessionFile& f, const std::optional<std::chrono::system_clock::time_point>& start) {
  if (!start) return true;
  int64_t began = 0;
  if (f.startedAt > 0) {
    began = f.startedAt;
  } else if (!f.procStart.empty()) {
    std::tm tm{};
    const char* end = ::strptime(f.procStart.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
    if (!end) return true;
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

std::optional<claudeSessionFile> Watcher::readClaudeSession(const std::string& path,
                                                            std::filesystem::file_time_type* mtime) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  if (mtime) *mtime = t;
  {
    std::lock_guard lk(claudeSessMu_);
    if (auto it = claudeSess_.find(path); it != claudeSess_.end() && it->second.mtime == t && it->second.size == size)
      return it->second.valid ? std::optional(it->second.file) : std::nullopt;
  }
  auto f = parseClaudeSession(path);
  std::lock_guard lk(claudeSessMu_);
  if (claudeSess_.size() > 256) claudeSess_.clear();
  claudeSess_[path] = sessEntry{t, size, f.value_or(claudeSessionFile{}), f.has_value()};
  return f;
}

std::pair<std::string, std::string> Watcher::claudeSession(const std::string& tty, std::vector<std::string> dirs) {
  if (tty.empty() || dirs.empty()) return {};
  auto procs = ttyProcs(tty);
  std::sort(dirs.begin(), dirs.end());
  for (const auto& p : procs) {
    std::optional<claudeSessionFile> best;
    std::filesystem::file_time_type bestAt{};
    for (const auto& d : dirs) {
      std::filesystem::file_time_type at{};
      auto f = readClaudeSession(d + "/sessions/" + std::to_string(p.PID) + ".json", &at);
      if (!f || f->pid != p.PID || !plausibleStart(*f, p.Start)) continue;
      if (!best || at > bestAt) {
        best = f;
        bestAt = at;
      }
    }
    if (best) return {best->sessionId, best->cwd.starts_with("/") ? best->cwd : ""};
  }
  return {};
}

// ---- subagent meta files ----

std::optional<foundSubagent> readSubagentMeta(const std::string& path) {
  auto text = readLimited(path, kMetaLimit);
  if (!text) return std::nullopt;
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  foundSubagent f;
  if (auto it = j.find("agentType"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it->is_string()) f.typ = cutText(it->get<std::string>(), 100);
  }
  if (auto it = j.find("description"); it != j.end()) {
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it->is_string()) f.desc = cutText(collapseSpace(it->get<std::string>()), 80);
  }
  std::error_code ec;
  f.started = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return f;
}

std::optional<foundSubagent> findSubagent(const std::vector<std::string>& dirs, const std::string& session,
                                          const std::string& agent) {
  if (!validClaudeID(session) || !validClaudeID(agent)) return std::nullopt;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    // The ids are plain words, but the folder may hold glob characters.
    std::string dir;
    for (char c : d) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') dir.push_back('\\');
      dir.push_back(c);
    }
    std::string pattern = dir + "/projects/*/" + session + "/subagents/agent-" + agent + ".meta.json";
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      std::vector<std::string> paths(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      ::globfree(&g);
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths)
        if (auto f = readSubagentMeta(p)) return f;
    } else {
      ::globfree(&g);
    }
  }
  return std::nullopt;
}

void Watcher::adoptSubagentLocked(paneState& ps, const std::string& id, const std::string& hookType,
                                  const foundSubagent& found, int64_t now) {
  ps.running[id] = RunTracker{now, false, true};
  int64_t started = fileMillis(found.started);
  if (started <= 0 || started > now) started = now;
  ps.pub.subagents.items.push_back(
      SubagentItem{id, found.typ.empty() ? hookType : found.typ, found.desc, "running", started, std::nullopt});
  pruneSubItems(ps);
  ps.pub.subagents.running = int(ps.running.size());
}

bool Watcher::subagentSearch(const std::string& pane, const std::string& agentID, const std::string& event,
                             const std::string& sessionID, std::optional<foundSubagent>& found) {
  bool adopt = false, describe = false;
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(mu_);
    auto it = panes_.find(pane);
    const paneState* ps = it == panes_.end() ? nullptr : &it->second;
    auto r = restore_.find(pane);
    const savedPane* saved = r == restore_.end() ? nullptr : &r->second;
    auto itemIn = [&](const std::vector<SubagentItem>& items) -> const SubagentItem* {
      for (const auto& i : items)
        if (i.id == agentID) return &i;
      return nullptr;
    };
    const SubagentItem* live = ps ? itemIn(ps->pub.subagents.items) : nullptr;
    const SubagentItem* kept = saved ? itemIn(saved->items) : nullptr;
    bool known = ps && (ps->running.contains(agentID) || ps->lost.contains(agentID) || live);
    if (event != "SubagentStop" && !adoptTried_.contains(agentID) && !kept && !known) {
      if (adoptTried_.size() > 1023) adoptTried_.clear();
      adoptTried_.insert(agentID);
      adopt = true;
    } else if (descTried_[agentID] <= 2) {
      const SubagentItem* item = live ? live : kept;
      if (item && item->description.empty()) {
        if (descTried_.size() > 1023) descTried_.clear();
        ++descTried_[agentID];
        describe = true;
      }
    }
    if (!adopt && !describe) {
      if (auto d = descTried_.find(agentID); d != descTried_.end() && d->second == 0) descTried_.erase(d);
      return false;
    }
    dirs.assign(claudeDirs_.begin(), claudeDirs_.end());
  }
  found = findSubagent(dirs, sessionID, agentID);
  return adopt;
}

void Watcher::subagentFoundLocked(paneState& ps, const std::string& agentID, const std::string& hookType,
                                  const foundSubagent& found, bool adopt, int64_t now) {
  auto& items = ps.pub.subagents.items;
  auto item = std::find_if(items.begin(), items.end(), [&](const SubagentItem& i) { return i.id == agentID; });
  if (adopt) {
    if (!ps.running.contains(agentID) && !ps.lost.contains(agentID) && item == items.end())
      adoptSubagentLocked(ps, agentID, hookType, found, now);
    return;
  }
  if (item != items.end() && item->description.empty()) {
    if (!found.desc.empty()) item->description = found.desc;
    if (item->type.empty()) item->type = found.typ;
  }
}

// Heard from, aged out, paused: subagents between the watch loop's ticks.
void Watcher::subagentSeenLocked(paneState& ps, const std::string& agentID, const std::string& event) {
  auto it = ps.running.find(agentID);
  if (it == ps.running.end()) {
    if (!ps.lost.erase(agentID)) return;
    // Given up too early: it is back.
    if (ps.pub.subagents.lost > 0) --ps.pub.subagents.lost;
    if (ps.turnLost > 0) --ps.turnLost;
    for (auto& item : ps.pub.subagents.items)
      if (item.id == agentID) {
        item.state = "running";
        item.endedAt.reset();
      }
    it = ps.running.emplace(agentID, RunTracker{0, false, true}).first;
  }
  it->second.seen = ms();
  it->second.heard = true;
  if (event == "PreToolUse" || event == "PermissionRequest") it->second.inTool = true;
  if (event == "PostToolUse" || event == "PostToolUseFailure") it->second.inTool = false;
}

bool Watcher::ageSubagentsLocked(paneState& ps, int64_t now) {
  if (ps.running.empty()) return false;
  if (ps.pub.state == "waiting") {
    for (auto& [_, r] : ps.running) r.seen = now;
    return false;
  }
  bool any = false;
  for (auto it = ps.running.begin(); it != ps.running.end();) {
    const auto& r = it->second;
    int64_t limit = (r.inTool ? opts_.timings.lostInTool : opts_.timings.lostIdle).count();
    if (!r.heard || now - r.seen < limit) {
      ++it;
      continue;
    }
    subEndLocked(ps, it->first, "lost", now);
    if (ps.lost.size() < 256) ps.lost.insert(it->first);
    ++ps.pub.subagents.lost;
    ++ps.turnLost;
    it = ps.running.erase(it);
    any = true;
  }
  if (!any) return false;
  ps.pub.subagents.running = int(ps.running.size());
  if (ps.running.empty() && ps.delegated) turns_->finish(ps, "done", "timeout");
  return true;
}

void Watcher::tick() {
  std::lock_guard lk(mu_);
  int64_t t = ms();
  if (lastTick_ != 0 && t - lastTick_ > opts_.timings.pauseGap.count()) {
    // The machine slept: the pause does not count against the subagents.
    int64_t gap = t - lastTick_;
    for (auto& [_, ps] : panes_)
      for (auto& [__, r] : ps.running) r.seen += gap;
  }
  lastTick_ = t;
  for (auto& [_, ps] : panes_)
    if (ageSubagentsLocked(ps, t)) publishLocked(ps);
  tickScreensLocked(t);
}

}  // namespace kelm::watch
