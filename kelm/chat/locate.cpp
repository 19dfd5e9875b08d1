#include "kelm/chat/locate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kelm/chat/records.hpp"

namespace kelm::chat {
namespace {

constexpr std::size_t kFirstLineMax = 2 << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder, without "." and ".."; none for a null one.
std::vector<Entry> entries(DIR* d) {
  std::vector<Entry> out;
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), e->d_type});
  }
  return out;
}

bool maybeDir(unsigned char t) { return t == DT_DIR || t == DT_LNK || t == DT_UNKNOWN; }

// A folder opened below an open parent; null when it cannot be read.
DIR* openBelow(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return d;
}

// The folders of a listing in descending name order.
std::vector<std::string> foldersDescending(std::vector<Entry> es) {
  std::vector<std::string> out;
  for (auto& e : es)
    if (maybeDir(e.type)) out.push_back(std::move(e.name));
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// Walks the rollouts in walk order: visit(day folder, file name, full path)
// returns false to stop. Only names are read; no file is opened.
void walkRollouts(const std::string& home, const std::function<bool(std::string_view)>& keep,
                  const std::function<bool(int, const std::string&, const std::string&)>& visit) {
  std::string root = home + "/sessions";
  DIR* sessions = ::opendir(root.c_str());
  if (!sessions) return;
  int sfd = ::dirfd(sessions);
  auto years = foldersDescending(entries(sessions));
  bool go = true;
  for (const auto& y : years) {
    if (!go) break;
    DIR* yd = openBelow(sfd, y);
    if (!yd) continue;
    int yfd = ::dirfd(yd);
    for (const auto& m : foldersDescending(entries(yd))) {
      if (!go) break;
      DIR* md = openBelow(yfd, m);
      if (!md) continue;
      int mfd = ::dirfd(md);
      for (const auto& d : foldersDescending(entries(md))) {
        if (!go) break;
        DIR* dd = openBelow(mfd, d);
        if (!dd) continue;
        std::vector<std::string> files;
        for (auto& e : entries(dd)) {
          if (e.type == DT_DIR) continue;
          std::string_view n = e.name;
          if (n.starts_with("rollout-") && n.ends_with(".jsonl") && keep(n)) files.push_back(std::move(e.name));
        }
        std::sort(files.begin(), files.end());
        std::string dayPath = root + "/" + y + "/" + m + "/" + d + "/";
        int dfd = ::dirfd(dd);
        for (const auto& f : files) {
          if (!visit(dfd, f, dayPath + f)) {
            go = false;
            break;
          }
        }
        ::closedir(dd);
      }
      ::closedir(md);
    }
    ::closedir(yd);
  }
  ::closedir(sessions);
}

}  // namespace

bool validSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool usable(const std::string& path) {
  if (!path.starts_with("/") || !path.ends_with(".jsonl")) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> defaultClaudeDirs() {
  if (std::string dir = env("CLAUDE_CONFIG_DIR"); !dir.empty()) return {dir};
  if (std::string home = env("HOME"); !home.empty()) return {home + "/.claude"};
  return {};
}

std::string codexHome(const Source& source) {
  if (!source.CodexHome.empty()) return source.CodexHome;
  if (std::string dir = env("CODEX_HOME"); !dir.empty()) return dir;
  if (std::string home = env("HOME"); !home.empty()) return home + "/.codex";
  return {};
}

std::vector<std::string> codexRollouts(const std::string& home, const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> out;
  walkRollouts(home, keep, [&](int, const std::string&, const std::string& path) {
    out.push_back(path);
    return true;
  });
  return out;
}

std::string codexCwd(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  char buf[64 * 1024];
  bool complete = false;
  while (line.size() <= kFirstLineMax) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      complete = true;
      break;
    }
    line.append(chunk);
  }
  ::close(fd);
  if (!complete && line.size() > kFirstLineMax) return {};
  Json rec = detail::parseObject(line);
  if (detail::text(rec, "type") != "session_meta") return {};
  const Json* payload = detail::field(rec, "payload");
  return payload ? detail::text(*payload, "cwd") : std::string();
}

std::string locateCodex(const Source& source) {
  std::string home = codexHome(source);
  if (home.empty()) return {};
  if (validSessionID(source.SessionID)) {
    std::string suffix = "-" + source.SessionID + ".jsonl";
    std::string found;
    // The first in walk order is the newest day's: nothing after it can win.
    walkRollouts(
        home, [&](std::string_view name) { return name.ends_with(suffix); },
        [&](int, const std::string&, const std::string& path) {
          found = path;
          return false;
        });
    if (!found.empty()) return found;
  }
  if (source.Cwd.empty() || source.Since == Clock::time_point{}) return {};
  int64_t floor = std::chrono::duration_cast<std::chrono::nanoseconds>(source.Since.time_since_epoch()).count() -
                  int64_t(60) * 1000000000;
  struct Cand {
    std::string path;
    int64_t at;
  };
  std::vector<Cand> cands;
  walkRollouts(
      home, [](std::string_view) { return true; },
      [&](int dirfd, const std::string& name, const std::string& path) {
        struct stat st{};
        if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) return true;
        if (nanos(st.st_mtim) < floor) return true;
        cands.push_back({path, nanos(st.st_mtim)});
        return cands.size() < 50;
      });
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.at > b.at; });
  for (const auto& c : cands)
    if (codexCwd(c.path) == source.Cwd) return c.path;
  return {};
}

std::string Locate(const Source& source) {
  if (usable(source.Path)) return source.Path;
  if (source.Agent == "codex") return locateCodex(source);
  if (source.Agent != "claude" || !validSessionID(source.SessionID)) return {};
  std::vector<std::string> dirs = source.ClaudeDirs.empty() ? defaultClaudeDirs() : source.ClaudeDirs;
  std::string best;
  int64_t bestAt = 0;
  std::string file = source.SessionID + ".jsonl";
  for (const auto& dir : dirs) {
    std::string projects = dir + "/projects";
    std::vector<std::string> names;
    DIR* d = ::opendir(projects.c_str());
    for (auto& e : entries(d))
      if (maybeDir(e.type)) names.push_back(std::move(e.name));
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = projects + "/" + n + "/" + file;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (best.empty() || nanos(st.st_mtim) > bestAt) {
        best = path;
        bestAt = nanos(st.st_mtim);
      }
    }
  }
  return best;
}

std::string LocateSubagent(std::string_view sessionPath, std::string_view subagentID) {
  if (!validSessionID(subagentID) || !sessionPath.ends_with(".jsonl")) return {};
  std::string path = std::string(sessionPath.substr(0, sessionPath.size() - 6)) + "/subagents/agent-" +
                     std::string(subagentID) + ".jsonl";
  return usable(path) ? path : std::string();
}

}  // namespace kelm::chat
