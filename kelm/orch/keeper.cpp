/*
 * Runs the claude command for the plugin refresh, and follows up each rebinding pass with log
 * lines and notices of new parents. ClaudeOnPath adapts the caller from ClaudeCallerOnPath, and
 * StartPluginRefresh hands the result to RefreshPlugin on a detached thread. RebindKeeper lends
 * its table of missing runs to every Pass and remembers when it last sent a notice. Neither table
 * has a lock, so passes on one keeper must not overlap.
 */
#include "kelm/orch/keeper.hpp"

#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/membership.hpp"

namespace kelm::orch {

ClaudeCaller ClaudeCallerOnPath() {
  auto path = look_path("claude");
  if (!path) return {};
  return [bin = *path](const std::vector<std::string>& args) -> ClaudeAnswer {
    RunOptions o;
    o.argv = {bin};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(120);
    auto r = run(o);
    if (!r) return {r.error().message(), true};
    return {std::string(trim(r->out + r->err)), !r->ok()};
  };
}

ClaudeRunner ClaudeOnPath() {
  auto call = ClaudeCallerOnPath();
  // An empty function tests false, so a missing claude is passed on as an empty runner and not as
  // one that throws when called.
  if (!call) return {};
  return [call](const std::vector<std::string>& args) -> Result<std::string> {
    ClaudeAnswer a = call(args);
    if (a.failed) return fail(a.out.empty() ? std::string("claude failed") : a.out);
    return a.out;
  };
}

void StartPluginRefresh(const std::string& version, LogLine log) {
  if (version == "dev") return;
  std::thread([version, log = std::move(log)] {
    // Read before the refresh, which may change it; the log line needs the old version.
    std::string was = PluginVersion();
    auto r = RefreshPlugin(version, ClaudeOnPath());
    if (!r) log("plugin: could not refresh it for " + version + ": " + r.error().message());
    else if (*r) log("plugin: refreshed for " + version + " (was " + was + ")");
  }).detach();
}

RebindKeeper::RebindKeeper(std::shared_ptr<Adopter> a, std::function<std::map<std::string, std::string>()> convs,
                           LogLine log, Clock now)
    : a_(std::move(a)), convs_(std::move(convs)), log_(std::move(log)), now_(std::move(now)) {}

RebindResult RebindKeeper::Pass(const mux::Ctx& ctx, const std::function<bool(const std::string&)>& known,
                                const std::string& serverID) {
  const mux::Runner* tmux = a_->options().Tmux.get();
  std::string server = serverID.empty() ? CurrentServerID(tmux, ctx) : serverID;
  auto convs = convs_ ? convs_() : std::map<std::string, std::string>{};
  RebindResult res = RebindWith(ctx, tmux, convs, server, known, now_, &missing_, a_->options().Panes);
  for (auto& m : res.Moved) log_("orchestration: " + m + " (the agent is in another pane now)");
  for (auto& id : res.Retired)
    log_("orchestration: run " + id + " retired: its coordinator is in no tmux server and no snapshot (kept in " +
         ArchiveDir() + ")");
  auto steady = std::chrono::steady_clock::now();
  for (auto& rp : res.Reparents) {
    std::string key = rp.Child + "\n" + rp.Parent;
    // A pass that reports the same pair again within 60 s sends nothing: reports at 0, 30 and 60 s
    // give notices at 0 and 60. The time is stored before the attempt, so a failed notice waits as
    // long.
    if (auto it = told_.find(key); it != told_.end() && steady - it->second < std::chrono::seconds(60)) continue;
    told_[key] = steady;
    // The thread holds the Adopter by shared_ptr and copies the rest, so it does not need this
    // keeper to outlive it. Its context is new, with 30 s of its own, and does not end with the
    // pass.
    std::thread([a = a_, rp, log = log_] {
      Context c;
      c.ctx = mux::Ctx().with_timeout(std::chrono::seconds(30));
      auto r = a->membership().reparent(c, rp.Run, rp.Child, rp.Parent);
      if (r) log("orchestration: told " + rp.Child + " its parent is " + rp.Parent + " now");
      else log("orchestration: could not tell " + rp.Child + " its parent is " + rp.Parent + " now: " + r.error().text());
    }).detach();
  }
  return res;
}

}  // namespace kelm::orch
