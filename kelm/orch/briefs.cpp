// The about line and the brief of a worker pane, the brief loop that asks a
// freshly adopted agent for its brief once its turn ends, and the facts an
// adoption reports about the pane.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/remotecall.hpp"

namespace kelm::orch {

namespace {

// White space collapsed to single blanks, nothing cut.
std::string words(std::string_view s) { return clip(s, std::string::npos); }

std::string nowSeconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

const char* briefAsk =
    "[kelm] Not a new task. Before you go on, leave what you have done so far and what you are doing now, in five "
    "lines or fewer.";
const char* briefRun =
    " Run: kelm worker brief --summary \"<the five lines>\". Then carry on with what you were doing.";

}  // namespace

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string cut(std::string_view text, std::size_t n) {
  if (utf8_length(text) <= n) return std::string(text);
  if (n == 0) return {};
  return std::string(trim(text.substr(0, utf8_prefix(text, n - 1)))) + "\u2026";
}

std::string CleanAbout(std::string_view text) { return cut(replaceAll(words(text), "|^|", "| ^ |"), 120); }

std::string CleanBrief(std::string_view text) {
  std::string s = replaceAll(std::string(text), "\\n", "\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= s.size() && lines.size() < 5) {
    std::size_t nl = s.find('\n', start);
    std::string line = words(std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string joined;
  for (auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  return replaceAll(cut(replaceAll(joined, "|^|", "| ^ |"), 600), "\n", "\\n");
}

std::vector<std::string> briefState(bool ask) {
  return {"@kelm-brief-state", ask ? "asked" : "skipped", "@kelm-brief-at", nowSeconds()};
}

std::pair<std::vector<std::string>, std::vector<std::string>> briefOptions(const std::string& about, bool ask) {
  std::vector<std::string> set = briefState(ask);
  std::vector<std::string> unset{"@kelm-brief", "@kelm-brief-sent"};
  std::string a = CleanAbout(about);
  if (!a.empty()) set.insert(set.end(), {"@kelm-about", a});
  else unset.push_back("@kelm-about");
  return {set, unset};
}

std::string gitBranch(const mux::Ctx& ctx, const std::string& folder) {
  RunOptions o;
  o.argv = {"git", "-C", folder, "branch", "--show-current"};
  o.timeout = ctx.bound(std::chrono::seconds(2));
  if (o.timeout.count() <= 0) return {};
  auto r = kelm::run(o);
  if (!r || !r->ok()) return {};
  return std::string(trim(r->out));
}

void AskBriefs(Adopter& a, const mux::Ctx& ctx) {
  auto& o = a.options();
  if (!o.Tmux || !o.Deliver || !o.State) return;
  auto out = a.polled(ctx, "#{pane_id}\t#{@kelm-brief-state}\t#{@kelm-brief-sent}\t#{@kelm-in-run}\t#{@kelm-tell-later}",
                      std::chrono::seconds(4));
  if (!out) return;
  std::set<std::string> handled;
  for (auto& line : splitLines(*out)) {
    auto f = splitTabs(line, 5);
    if (f.size() < 5 || !ValidPaneID(f[0]) || !handled.insert(f[0]).second) continue;
    const std::string& pane = f[0];
    bool owes = f[1] == "asked" && f[2].empty();
    std::string kept(trim(f[4]));
    if (!owes && kept.empty()) continue;
    auto [state, since] = o.State(pane);
    if (state != "done" && state != "idle") continue;
    std::string text;
    if (!kept.empty()) {
      static const std::string tail = " Nothing to do now.";
      text = kept.ends_with(tail) ? kept.substr(0, kept.size() - tail.size()) : kept;
    }
    if (owes) {
      std::string ask = briefAsk;
      if (!f[3].empty()) ask += " Your team's work goes in it too.";
      ask += briefRun;
      text += (text.empty() ? "" : " ") + ask;
    }
    // The request is marked sent, and the kept line taken, before they are
    // typed, under the lock that a release and an adoption write the pane's
    // options under: a mark or a clearing written after typing could land on
    // a newer adoption made meanwhile, which would then never be asked or
    // never hear its own notice.
    std::string mark, parent;
    {
      std::lock_guard lk(a.membershipMutex());
      if (owes) {
        if (a.tmuxOpt(ctx, pane, "@kelm-brief-state") != "asked" || !a.tmuxOpt(ctx, pane, "@kelm-brief-sent").empty())
          continue;
        mark = nowSeconds();
      }
      if (!kept.empty()) {
        if (a.tmuxOpt(ctx, pane, "@kelm-tell-later") != kept) continue;
        parent = a.tmuxOpt(ctx, pane, "@kelm-parent");
        if (!o.Tmux->Run(ctx, {"set-option", "-pu", "-t", pane, "@kelm-tell-later"})) continue;
      }
      if (owes && !a.set(ctx, pane, {"@kelm-brief-sent", mark})) {
        if (!kept.empty()) (void)a.set(ctx, pane, {"@kelm-tell-later", kept});
        continue;
      }
    }
    if (o.Deliver(ctx, pane, text)) continue;
    // Not typed: owed again, unless the pane's membership moved on meanwhile.
    std::lock_guard lk(a.membershipMutex());
    if (owes && a.tmuxOpt(ctx, pane, "@kelm-brief-sent") == mark)
      (void)o.Tmux->Run(ctx, {"set-option", "-pu", "-t", pane, "@kelm-brief-sent"});
    if (!kept.empty() && a.tmuxOpt(ctx, pane, "@kelm-tell-later").empty() &&
        a.tmuxOpt(ctx, pane, "@kelm-parent") == parent && a.tmuxOpt(ctx, pane, "@kelm-role") == "worker")
      (void)a.set(ctx, pane, {"@kelm-tell-later", kept});
  }
}

void StartBriefs(std::shared_ptr<Adopter> a, std::stop_token stop, std::function<bool()> leads) {
  std::thread([a = std::move(a), stop, leads = std::move(leads)] {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lk(m);
        cv.wait_for(lk, stop, std::chrono::seconds(3), [] { return false; });
        if (stop.stop_requested()) return;
      }
      if (leads && !leads()) continue;
      AskBriefs(*a, mux::Ctx(stop).with_timeout(std::chrono::seconds(60)));
    }
  }).detach();
}

std::string tellChild(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::string& line) {
  auto& o = a.options();
  if (o.State) {
    std::string state = o.State(pane).first;
    if (!state.empty() && state != "done" && state != "idle")
      if (a.set(ctx, pane, {"@kelm-tell-later", line})) return "at turn end";
  }
  auto told = tellBoth(a, ctx, pane, line, "", "");
  auto it = told.find(pane);
  return it == told.end() ? std::string() : it->second;
}

std::string tellWorker(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::string& line,
                       bool noBrief, AdoptResult& res) {
  std::string how = tellChild(a, ctx, pane, line);
  (void)a.set(ctx, pane, briefState(!noBrief));
  res.briefState = noBrief ? "skipped" : "asked";
  return how;
}

void facts(Adopter& a, const mux::Ctx& ctx, const PaneTable& panes, AdoptResult& res) {
  auto& o = a.options();
  const std::string& child = res.child;
  std::vector<std::string> m;
  for (auto& [id, p] : panes)
    if (p.Parent == child && id != child) m.push_back(id);
  if (auto it = panes.find(child); it != panes.end() && !it->second.Run.empty())
    if (auto run = Load(it->second.Run); run && run->coordinator == child)
      for (auto& w : run->Workers())
        if (!w.machine.empty()) m.push_back(w.id);
  std::sort(m.begin(), m.end());
  res.members = std::move(m);
  if (o.State) std::tie(res.state, res.since) = o.State(child);
  if (o.LastAsked) res.lastAsked = o.LastAsked(child);
  auto show = [&](const char* format) -> std::string {
    if (!o.Tmux) return {};
    auto r = o.Tmux->Run(ctx, {"display-message", "-p", "-t", child, format});
    return r ? std::string(trim(*r)) : std::string();
  };
  res.cwd = show("#{pane_current_path}");
  res.about = show("#{@kelm-about}");
  res.briefState = show("#{@kelm-brief-state}");
  if (!res.cwd.empty()) res.branch = gitBranch(ctx, res.cwd);
}

OpResult<std::string> SetAbout(Adopter& a, Context& c, const std::string& pane, const std::string& about) {
  std::string cleaned = CleanAbout(about);
  Event ev;
  ev.kind = "about";
  ev.to = pane;
  ev.now = cleaned;
  if (auto ref = remoteChild(pane)) {
    auto& [slug, remotePane] = *ref;
    if (auto r = a.remoteCall(c.ctx, slug, "POST", "/api/orch/workers/" + path_escape(remotePane) + "/about",
                            Json{{"about", cleaned}}, nullptr);
        !r)
      return std::unexpected(r.error());
  } else {
    if (!ValidPaneID(pane)) return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
    auto table = a.panes(c.ctx);
    if (!table) return std::unexpected(refuse(ErrorKind::Upstream, "tmux", "tmux: " + table.error().message()));
    auto it = table->find(pane);
    if (it == table->end() || it->second.Role != "worker")
      return std::unexpected(refuse(ErrorKind::Conflict, "not-worker", pane + " is no one's worker"));
    ev.run = !it->second.InRun.empty() ? it->second.InRun : it->second.Run;
    ev.toName = it->second.Name;
    ev.toKey = a.tmuxOpt(c.ctx, pane, "@kelm-key");
    ev.was = a.tmuxOpt(c.ctx, pane, "@kelm-about");
    if (!cleaned.empty()) {
      if (auto r = a.set(c.ctx, pane, {"@kelm-about", cleaned}); !r)
        return std::unexpected(refuse(ErrorKind::Upstream, "tmux", r.error().message()));
    } else if (a.options().Tmux) {
      (void)a.options().Tmux->Run(c.ctx, {"set-option", "-pu", "-t", pane, "@kelm-about"});
    }
  }
  for (auto& run : Runs()) {
    if (!run.FindWorker(pane)) continue;
    (void)Update(run.id, [&](Run& rec) -> Result<> {
      Worker* w = rec.FindWorker(pane);
      if (!w) return {};
      if (ev.run.empty()) {
        ev.run = rec.id;
        ev.toName = w->name;
        ev.toKey = w->key;
        ev.was = w->about;
        ev.machine = w->machine;
      }
      w->about = cleaned;
      return {};
    });
  }
  if (cleaned != ev.was) {
    auto table = a.panes(c.ctx);
    a.treeEvent(c, table ? *table : PaneTable{}, std::move(ev));
  }
  return cleaned;
}

}  // namespace kelm::orch
