// Every captured screen, read: the question it shows opens, keeps or ends
// the pane's prompt, and its busy markers move the pane between working,
// waiting and done. The screen is a second opinion where hooks report and the
// only one where none do, so it waits longer where a hook is expected.
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

using std::chrono::milliseconds;

constexpr int64_t kFlowing = 400;        // output younger than this may still change the screen
constexpr int64_t kUnsettled = 2000;     // a new question is taken even while output flows
constexpr int64_t kGoneGrace = 3000;     // a missing question is kept open at least this long
constexpr int64_t kGoneLimit = 15000;    // and at most this long while output flows
constexpr int64_t kAfterStop = 1000;     // busy markers this soon after a stop start nothing
constexpr int64_t kQuietForDone = 5000;  // a hook-driven pane looks idle this long to finish
constexpr int64_t kMargin = 50;
constexpr int64_t kIdleFallback = 30 * 60 * 1000LL;
constexpr int64_t kPromptExpiry = 24 * 3600 * 1000LL;
constexpr int64_t kPromptForget = 25 * 3600 * 1000LL;

}  // namespace

void Watcher::analyze(const std::string& pane, const std::string& screen) {
  std::string title, agent;
  {
    std::lock_guard lk(mu_);
    auto it = panes_.find(pane);
    if (it != panes_.end()) {
      title = it->second.pub.title;
      agent = it->second.pub.agent;
    }
  }
  auto found = ParseScreen(screen, agent);
  ScreenRead sr = readScreen(screen, title, agent);

  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  auto& ps = it->second;
  int64_t now = ms();
  ps.lastCapture = now;
  PromptState* open = nullptr;
  if (PromptState* pr = prompts_->of(ps)) {
    if (pr->answering) return;  // the screen changes under the answer
    if (!pr->ended) open = pr;
  }
  auto recapture = [&](int64_t delay) { scheduleCaptureLocked(ps, milliseconds(delay)); };
  bool flowing = ps.lastOutput != 0 && now - ps.lastOutput < kFlowing;

  if (found) {
    ps.quietSince = 0;
    // A permission dialog is the same only with the same whole text: the next
    // one can share its end, and an answer must not approve it.
    bool same = open && (open->fingerprint == found->Fingerprint || Same(open->parsed, found)) &&
                (open->p.kind != "permission" || (open->parsed && open->parsed->Body == found->Body));
    if (same) {
      if (open->p.options.size() == found->Options.size())
        for (std::size_t i = 0; i < found->Options.size(); ++i) open->p.options[i].Keys = found->Options[i].Keys;
      open->fingerprint = found->Fingerprint;
      open->parsed = std::move(found);
      open->goneAt = 0;
      ps.unsettled = 0;
      return;
    }
    if (ps.pub.agent.empty() && !ps.notified) return;
    if (flowing) {
      if (ps.unsettled == 0) ps.unsettled = now;
      if (now - ps.unsettled < kUnsettled) return recapture(kFlowing + kMargin);
    }
    ps.unsettled = 0;
    prompts_->end(ps, "answered-desk");
    if (!prompts_->revive(ps, *found)) prompts_->show(ps, *found);
    publishLocked(ps);
    return;
  }

  bool changed = false;
  if (open) {
    if (open->goneAt == 0) open->goneAt = now;
    int64_t gone = now - open->goneAt;
    if (gone < kGoneGrace) return recapture(kGoneGrace - gone + kMargin);
    if (flowing && !sr.busy && gone < kGoneLimit) return recapture(kFlowing + kMargin);
    prompts_->end(ps, "answered-desk");
    if (ps.pub.state == "waiting") setState(ps, "working", "screen", now);
    changed = true;
  }
  if (!ps.pub.agent.empty() && screenTurnLocked(ps, sr, now)) changed = true;
  if (changed) publishLocked(ps);
}

bool Watcher::screenTurnLocked(paneState& ps, const ScreenRead& sr, int64_t now) {
  auto recaptureAfterStop = [&] {
    int64_t delay = kAfterStop + kMargin;
    if (!sr.stopHooks) {
      int64_t rest = kAfterStop - (now - ps.stoppedAt);
      if (rest >= 100) delay = rest + kMargin;
    }
    scheduleCaptureLocked(ps, milliseconds(delay));
  };
  bool justStopped = ps.stoppedAt != 0 && now - ps.stoppedAt < kAfterStop;
  const std::string& state = ps.pub.state;
  if (sr.busy) {
    ps.quietSince = 0;
    if (state == "working" && ps.delegated) {
      if (sr.stopHooks || justStopped) {
        recaptureAfterStop();
        return false;
      }
      turns_->leaveDelegated(ps, "screen");
      return true;
    }
    if (state == "working") return false;
    if (state == "waiting") return setState(ps, "working", "screen", now);
    if (sr.stopHooks || justStopped) {
      recaptureAfterStop();
      return false;
    }
    if (ps.held)
      turns_->reopen(ps, "screen", now);
    else
      turns_->start(ps, "screen", now, false);
    return true;
  }
  if (state != "working") return false;
  if (!ps.agentFromHook) {
    turns_->finish(ps, "done", "screen");
    return true;
  }
  if ((ps.pub.agent == "claude" && !sr.inputBox) || ps.pub.agent == "kimi" || !ps.running.empty()) {
    ps.quietSince = 0;
    return false;
  }
  if (ps.quietSince == 0) {
    ps.quietSince = now;
    scheduleCaptureLocked(ps, milliseconds(kQuietForDone + kMargin));
    return false;
  }
  if (now - ps.quietSince < kQuietForDone) {
    scheduleCaptureLocked(ps, milliseconds(kQuietForDone - (now - ps.quietSince) + kMargin));
    return false;
  }
  turns_->finish(ps, "done", "screen");
  return true;
}

void Watcher::tickScreensLocked(int64_t now) {
  for (auto& [_, ps] : panes_) {
    if ((ps.pub.state == "done" || ps.pub.state == "error") && now - ps.pub.since > kIdleFallback) {
      // Reported states fall back too, keeping their source.
      ps.pub.state = "idle";
      ps.pub.since = now;
      publishLocked(ps);
    }
    if (const Prompt* p = prompts_->open(ps); p && now - p->createdAt > kPromptExpiry) {
      prompts_->end(ps, "expired");
      publishLocked(ps);
    }
  }
  prompts_->forget(now - kPromptForget);
}

}  // namespace kelm::watch
