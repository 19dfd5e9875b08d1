#include "kelm/tui/ci.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "kelm/base/rfc3339.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/tui/app.hpp"

namespace kelm::tui {

std::map<std::string, std::string> ciPanes(const Snap& s) {
  std::map<std::string, std::string> out;
  for (const auto& [session, windows] : s.windows) {
    auto panes = s.panes.find(session);
    for (const auto& w : windows) {
      if (w.repo.empty() || panes == s.panes.end()) continue;
      for (const auto& p : panes->second) {
        bool mine = p.windowId.empty() ? p.window == w.index : p.windowId == w.id;
        if (!mine) continue;
        out[session + "|" + std::to_string(w.index)] = p.id;
        break;
      }
    }
  }
  return out;
}

const CiRun* windowRun(const Snap& s, const std::string& session, int64_t window) {
  auto it = s.ci.find(session + "|" + std::to_string(window));
  if (it == s.ci.end()) return nullptr;
  for (const auto& r : it->second.runs)
    if (it->second.branch.empty() || r.branch == it->second.branch) return &r;
  return nullptr;
}

std::string runWord(const CiRun& r) {
  if (r.status != "completed") return "running";
  if (r.conclusion == "success") return "passed";
  if (r.conclusion == "failure" || r.conclusion == "timed_out" || r.conclusion == "startup_failure") return "failed";
  return r.conclusion;
}

std::pair<std::string, std::string> ciMark(const CiRun* r, SysTime now) {
  if (!r) return {"", ""};
  std::string word = runWord(*r);
  if (word.empty()) return {"", ""};
  if (word == "failed") return {"✗ " + r->workflow, fg(203)};
  if (word == "passed") return {"✓ " + r->workflow, fg(48)};
  if (word == "running") {
    static constexpr const char* kFrames[] = {"◐", "◓", "◑", "◒"};
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return {std::string(kFrames[(ms / 250) % 4]) + " " + r->workflow, fg(116)};
  }
  return {"· " + r->workflow + " " + r->conclusion, fg(245)};
}

std::string ciURL(const Snap& s, const std::string& session, int64_t window) {
  auto it = s.ci.find(session + "|" + std::to_string(window));
  if (it == s.ci.end()) return "";
  if (const CiRun* r = windowRun(s, session, window); r && !r->url.empty()) return r->url;
  return it->second.url;
}

std::vector<CiRow> ciRows(const Snap& s) {
  std::vector<CiRow> out;
  std::set<int64_t> taken;
  // std::map keeps its keys in ascending byte order already.
  for (const auto& [key, co] : s.ci) {
    int n = 0;
    std::string where = key;
    if (auto bar = where.find('|'); bar != std::string::npos) where[bar] = ':';
    for (const auto& r : co.runs) {
      if (n >= 5) break;
      if (!co.branch.empty() && co.branch != r.branch) continue;
      if (!taken.insert(r.id).second) continue;
      out.push_back({r, co.repo, where});
      ++n;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CiRow& a, const CiRow& b) {
    bool ar = a.run.status != "completed", br = b.run.status != "completed";
    if (ar != br) return ar;
    return a.run.createdAt > b.run.createdAt;
  });
  return out;
}

std::string took(const CiRun& r, SysTime now) {
  auto start = parse_rfc3339(r.startedAt.empty() ? r.createdAt : r.startedAt);
  if (!start) return "";
  SysTime end = now;
  if (r.status == "completed")
    if (auto u = parse_rfc3339(r.updatedAt)) end = *u;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - *start).count();
  int64_t d = (ms >= 0 ? ms + 500 : ms - 500) / 1000;
  if (d < 0) return "";
  if (d >= 3600) return fmt::format("{}h{:02d}m", d / 3600, (d / 60) % 60);
  return fmt::format("{}m{:02d}s", d / 60, d % 60);
}

std::optional<std::vector<std::string>> openCommand(const std::string& os, const EnvLookup& env,
                                                    const std::string& url) {
  if (!env("SSH_CONNECTION").empty() || !env("SSH_TTY").empty()) return std::nullopt;
  if (os == "darwin") return std::vector<std::string>{"open", url};
  if (os == "windows") return std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url};
  if (os == "linux" || os == "freebsd" || os == "openbsd" || os == "netbsd") {
    if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return std::nullopt;
    return std::vector<std::string>{"xdg-open", url};
  }
  return std::nullopt;
}

namespace {

std::string buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "linux";
#endif
}

}  // namespace

void openURL(App& app, const std::string& url) {
  if (url.empty()) return app.flashMsg("no CI here", true);
  std::string manual = "open in a browser: " + url;
  // The addresses come from GitHub's and the agent's answers: only web pages
  // are handed to the opener, which could open anything else too.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return app.flashMsg(manual, false);
  auto cmd = openCommand(
      buildOS(),
      [](const std::string& k) {
        const char* v = std::getenv(k.c_str());
        return std::string(v ? v : "");
      },
      url);
  if (!cmd) return app.flashMsg(manual, false);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  RunOptions o;
  o.argv = *cmd;
  o.new_session = true;
  o.output_fd = null;
  auto p = start(o);
  if (null >= 0) ::close(null);
  if (!p) return app.flashMsg(manual, false);
  // Reaped beside the loop, which does not wait for it.
  app.spawn([proc = std::make_shared<Process>(std::move(*p))](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (::waitpid(proc->pid(), nullptr, WNOHANG) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Marks it reaped; at the end of the run an opener still going is ended.
    if (!stop.stop_requested()) proc->wait();
  });
  app.flashMsg("opened " + url, false);
}

}  // namespace kelm::tui
