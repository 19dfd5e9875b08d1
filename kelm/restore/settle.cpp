#include "kelm/restore/settle.hpp"

#include <string>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/restore/snapshot.hpp"

namespace kelm::restore {

namespace {

// How long a fresh window is left alone: the typing limit and 15 s more.
constexpr std::chrono::seconds kSettleDelay{30};

struct SettlePane {
  std::string id, cmd, size, base, agent;
  int64_t lines = 0;
};

struct SettleWindow {
  std::string id, stamp, agent;
  std::vector<SettlePane> panes;
};

bool paneRan(const Ctx& ctx, const Tmux& tmux, const SettlePane& p) {
  if (!p.cmd.empty() && !IsShell(p.cmd)) return true;
  if (auto sp = p.base.find(' '); sp != std::string::npos) {
    std::string size = p.base.substr(0, sp), n = p.base.substr(sp + 1);
    bool number = !n.empty() && std::to_string(internal::toInt(n)) == n;
    if (number && size == p.size) return internal::toInt(n) < p.lines;
  }
  (void)tmux.Run(ctx, {"set-option", "-p", "-t", p.id, "@kelm_restored_base", p.size + " " + std::to_string(p.lines)});
  return false;
}

bool settleWindowMarks(const Ctx& ctx, const Tmux& tmux, const SettleWindow& w,
                       std::chrono::system_clock::time_point now) {
  if (auto t = parse_rfc3339(w.stamp); t && now - *t < kSettleDelay) return false;
  bool paneAgents = false;
  for (const auto& p : w.panes) paneAgents = paneAgents || !p.agent.empty();
  bool anyRan = false, waiting = false;
  for (const auto& p : w.panes) {
    bool watched = paneAgents ? !p.agent.empty() : !w.agent.empty();
    bool ran = paneRan(ctx, tmux, p);
    anyRan = anyRan || ran;
    if (watched && !ran) waiting = true;
    if (!p.agent.empty() && ran) (void)tmux.Run(ctx, {"set-option", "-pu", "-t", p.id, "@kelm_resume_pane"});
  }
  if (!w.agent.empty() && !waiting) (void)tmux.Run(ctx, {"set-option", "-wu", "-t", w.id, "@kelm_restored_agent"});
  if (!anyRan || waiting) return false;
  (void)tmux.Run(ctx, {"set-option", "-wu", "-t", w.id, "@kelm_restored"});
  for (const auto& p : w.panes)
    if (!p.base.empty()) (void)tmux.Run(ctx, {"set-option", "-pu", "-t", p.id, "@kelm_restored_base"});
  return true;
}

}  // namespace

int Settle(const Ctx& ctx, const Tmux& tmux, std::chrono::system_clock::time_point now) {
  auto out = tmux.Run(ctx, {"list-panes", "-a", "-F",
                            "#{window_id}|&|#{@kelm_restored}|&|#{@kelm_restored_agent}|&|#{pane_id}|&|"
                            "#{pane_current_command}|&|#{pane_width}x#{pane_height}|&|#{history_size}|&|"
                            "#{cursor_y}|&|#{@kelm_restored_base}|&|#{@kelm_resume_pane}"});
  if (!out) return 0;
  std::vector<SettleWindow> windows;
  std::string_view all = trim(*out);
  while (!all.empty()) {
    auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    auto f = internal::fields(line, 11);
    if (f.size() != 10 || f[1].empty()) continue;
    auto w = std::find_if(windows.begin(), windows.end(), [&](const SettleWindow& x) { return x.id == f[0]; });
    if (w == windows.end()) {
      windows.push_back({f[0], f[1], f[2], {}});
      w = windows.end() - 1;
    }
    w->panes.push_back({f[3], f[4], f[5], f[8], f[9], internal::toInt(f[6]) + internal::toInt(f[7])});
  }
  int settled = 0;
  for (const auto& w : windows)
    if (settleWindowMarks(ctx, tmux, w, now)) ++settled;
  return settled;
}

}  // namespace kelm::restore
