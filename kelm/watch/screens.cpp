// Every captured screen, read: the question it shows opens, keeps or ends
// the pane's prompt, and its busy markers move the pane between working,
// waiting and done. The screen is a second opinion where hooks report and the
// only one where none do, so it waits longer where a hook is expected.
#include "kelm/watch/screens.hpp"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "kelm/base/format.hpp"

#include "kelm/watch/pane_state.hpp"
#include "kelm/watch/prompt_parser.hpp"
#include "kelm/watch/prompts.hpp"
#include "kelm/watch/timings.hpp"
#include "kelm/watch/turns.hpp"

namespace kelm::watch {

namespace {

using std::chrono::milliseconds;

constexpr int64_t kFlowing = 400;        // output younger than this may still change the screen
constexpr int64_t kUnsettled = 2000;     // a new question is taken even while output flows
constexpr int64_t kGoneGrace = 3000;     // a missing question is kept open at least this long
constexpr int64_t kGoneLimit = 15000;    // and at most this long while output flows
constexpr int64_t kAfterStop = 1000;     // busy markers this soon after a stop start nothing
constexpr int64_t kQuietForDone = 5000;  // a hook-driven pane looks idle this long to finish
// Added to recapture delays so the next look falls just past the limit it waits for: 400 + 50 =
// 450 ms.
constexpr int64_t kMargin = 50;
constexpr int64_t kIdleFallback = 30 * 60 * 1000LL;
constexpr int64_t kPromptExpiry = 24 * 3600 * 1000LL;
constexpr int64_t kPromptForget = 25 * 3600 * 1000LL;
constexpr std::size_t kUnlistedPanes = 256;     // panes whose reports wait for their first listing
constexpr std::size_t kUnlistedReports = 16;    // reports kept of each, the latest
constexpr int64_t kUnlistedAge = 60 * 1000LL;   // a pane not listed by then is not coming

}  // namespace

Screens::Screens(std::mutex& lock, ScreenPanes& panes, Scheduler& sched, const Timings& timings, Prompts& prompts,
                 Turns& turns, std::shared_ptr<mux::Runner> tmux)
    : mu_(lock), panes_(panes), sched_(sched), t_(timings), prompts_(prompts), turns_(turns), tmux_(std::move(tmux)) {}

void Screens::output(const std::string& pane, std::string_view bytes) {
  std::lock_guard lk(mu_);
  auto* p = panes_.find(pane);
  if (!p) {
    keepUnlisted(pane, bytes, panes_.ms());
    return panes_.unknown(pane);
  }
  auto& ps = *p;
  // A hook can make the pane's entry before any round lists it.
  if (!unlisted_.empty()) listed(ps);
  int64_t now = panes_.ms();
  ps.screen.lastOutput = now;
  auto found = ps.screen.osc.scan(bytes);
  if (!found.reports.empty() && report(ps, found.reports, now)) panes_.publish(ps);
  bool signal = found.bell || !found.notifications.empty();
  // The first bell or notification marks a pane without an agent for good, and from then on its
  // plain output leads to captures too.
  if (signal && ps.pub.agent.empty() && !ps.notified) {
    ps.notified = true;
    panes_.publish(ps);
  }
  if (ps.pub.agent.empty() && !ps.notified) return;
  if (signal) return captureAfter(ps, t_.signalDelay);
  // Each chunk re-arms the timer, so steady output could put the capture off forever. pendingSince
  // marks the first chunk not yet captured and caps the wait: were the limits 300 and 2000 ms, a
  // chunk 1900 ms after the first would wait only 100.
  if (ps.screen.pendingSince == 0) ps.screen.pendingSince = now;
  int64_t left = std::max<int64_t>(0, t_.outputLongest.count() - (now - ps.screen.pendingSince));
  captureAfter(ps, std::chrono::milliseconds(std::min<int64_t>(t_.outputSettle.count(), left)));
}

void Screens::keepUnlisted(const std::string& pane, std::string_view bytes, int64_t now) {
  // The age counts from the first chunk kept for a pane and later chunks do not renew it, so a
  // pane that keeps writing is dropped as well.
  std::erase_if(unlisted_, [now](const auto& e) { return now - e.second.since > kUnlistedAge; });
  auto it = unlisted_.find(pane);
  if (it == unlisted_.end()) {
    if (unlisted_.size() >= kUnlistedPanes) {
      auto oldest = std::min_element(unlisted_.begin(), unlisted_.end(),
                                     [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
      unlisted_.erase(oldest);
    }
    it = unlisted_.emplace(pane, Unlisted{}).first;
    it->second.since = now;
  }
  auto& u = it->second;
  // The scanner is kept even without a report yet: a report can be split
  // over several chunks of output.
  for (auto& r : u.osc.scan(bytes).reports) u.reports.emplace_back(std::move(r), now);
  // Drops from the front: of 18 reports the first 2 go, and the order of the rest stays.
  if (u.reports.size() > kUnlistedReports)
    u.reports.erase(u.reports.begin(), u.reports.end() - std::ptrdiff_t(kUnlistedReports));
}

void Screens::listed(paneState& ps) {
  auto it = unlisted_.find(ps.pub.id);
  if (it == unlisted_.end()) return;
  Unlisted u = std::move(it->second);
  unlisted_.erase(it);
  // A sequence still open at the listing goes on in the pane's own scanner.
  ps.screen.osc = std::move(u.osc);
  // Replayed in order with the time each was received, so the pane's report does not look newer
  // than it is.
  for (auto& [r, at] : u.reports) report(ps, {r}, at);
}

void Screens::captureAfter(paneState& ps, std::chrono::milliseconds delay) {
  sched_.cancel(ps.screen.timer);
  // The timer keeps the id, not the pane, which may be gone when it fires; it is looked up again
  // under the lock.
  std::string id = ps.pub.id;
  // A timer already due when it was re-armed must not capture a second time.
  uint64_t gen = ++ps.screen.timerGen;
  ps.screen.timer = sched_.after(delay, [this, id, gen] {
    {
      std::lock_guard lk(mu_);
      auto* ps = panes_.find(id);
      if (!ps || ps->screen.timerGen != gen) return;
      ps->screen.pendingSince = 0;
      ps->screen.timer = 0;
    }
    // Outside the lock, since the capture waits for tmux and read() takes the same lock itself.
    captureNow(id);
  });
}

std::optional<std::string> Screens::capture(const std::string& pane) {
  captures_.fetch_add(1);
  auto out = tmux_->Run(mux::Ctx().with_timeout(t_.captureLimit), {"capture-pane", "-p", "-t", pane});
  if (!out) return std::nullopt;
  return std::move(*out);
}

void Screens::captureNow(const std::string& pane) {
  if (auto screen = capture(pane)) read(pane, *screen);
}

// Empty means the capture failed, which a caller must keep apart from false, a screen that was
// read and shows no busy marker.
std::optional<bool> Screens::busy(const std::string& pane, const std::string& title, const std::string& agent) {
  auto screen = capture(pane);
  if (!screen) return std::nullopt;
  return readScreen(*screen, title, agent).busy;
}

// Needs the lock held. Returns whether there is something to publish and leaves publishing to the
// caller.
bool Screens::report(paneState& ps, const std::vector<statusReport>& reports, int64_t now) {
  static const std::map<std::string, std::string> paneStates{
      {"working", "working"}, {"blocked", "waiting"}, {"done", "done"}, {"error", "error"}, {"idle", "idle"}};
  bool changed = false;
  for (const auto& r : reports) {
    if (!r.id.empty()) continue;
    if (r.report.state == "clear") {
      if (ps.reported) {
        ps.reported = false;
        ps.pub.report.reset();
        // With the report gone, the screen is read at once to judge the pane again.
        captureAfter(ps, std::chrono::milliseconds(0));
        changed = true;
      }
      continue;
    }
    const auto& old = ps.pub.report;
    const auto& n = r.report;
    // The time is not compared: a repeated report renews it without counting as a change by
    // itself.
    if (!ps.reported || !old || old->state != n.state || old->kind != n.kind || old->app != n.app ||
        old->title != n.title || old->msg != n.msg || old->progress != n.progress)
      changed = true;
    if (!ps.reported || ps.reportCmd != ps.pub.command) ps.reportListed = false;
    ps.pub.report = n;
    ps.pub.report->at = now;
    ps.reported = true;
    ps.reportCmd = ps.pub.command;
    // A blocked report shows the pane as waiting. The lookup throws on a word outside the table,
    // so a new report state needs its entry there.
    if (panes_.setState(ps, paneStates.at(n.state), "report", now)) changed = true;
  }
  return changed;
}

void Screens::read(const std::string& pane, const std::string& screen) {
  std::string title, agent;
  {
    // Title and agent are copied so that parsing runs without the lock. The pane can vanish or
    // change meanwhile, hence the second lookup below.
    std::lock_guard lk(mu_);
    if (auto* ps = panes_.find(pane)) {
      title = ps->pub.title;
      agent = ps->pub.agent;
    }
  }
  auto found = ParseScreen(screen, agent);
  ScreenRead sr = readScreen(screen, title, agent);

  std::lock_guard lk(mu_);
  auto* p = panes_.find(pane);
  if (!p) return;
  auto& ps = *p;
  int64_t now = panes_.ms();
  ps.screen.lastCapture = now;
  PromptState* open = nullptr;
  if (PromptState* pr = prompts_.of(ps)) {
    if (pr->answering) return;  // the screen changes under the answer
    if (!pr->ended) open = pr;
  }
  auto recapture = [&](int64_t delay) { captureAfter(ps, milliseconds(delay)); };
  // A zero lastOutput means no output was seen yet, which counts as still.
  bool flowing = ps.screen.lastOutput != 0 && now - ps.screen.lastOutput < kFlowing;

  if (found) {
    ps.turn.quietSince = 0;
    // A permission dialog is the same only with the same whole text: the next
    // one can share its end, and an answer must not approve it.
    bool same = open && (open->fingerprint == found->Fingerprint || Same(open->parsed, found)) &&
                (open->p.kind != "permission" || (open->parsed && open->parsed->Body == found->Body));
    if (same) {
      // Fresh keys are copied by position, which only makes sense while both readings have the
      // same number of options.
      if (open->p.options.size() == found->Options.size())
        for (std::size_t i = 0; i < found->Options.size(); ++i) open->p.options[i].Keys = found->Options[i].Keys;
      open->fingerprint = found->Fingerprint;
      open->parsed = std::move(found);
      // The question is back, so a later absence starts its grace time from the beginning.
      open->goneAt = 0;
      ps.screen.unsettled = 0;
      return;
    }
    if (ps.pub.agent.empty() && !ps.notified) return;
    if (flowing) {
      // unsettled holds when the new question was first seen amid output. If nothing else re-arms
      // the timer, the looks come 450 ms apart, and the one at 2250 ms is the first past the 2000
      // limit and takes the question.
      if (ps.screen.unsettled == 0) ps.screen.unsettled = now;
      if (now - ps.screen.unsettled < kUnsettled) return recapture(kFlowing + kMargin);
    }
    ps.screen.unsettled = 0;
    // The old prompt ends before the new one opens. An ended prompt that matches is tried first,
    // and a new one is made only when revive() finds none.
    prompts_.end(ps, "answered-desk");
    if (!prompts_.revive(ps, *found)) prompts_.show(ps, *found);
    panes_.publish(ps);
    return;
  }

  bool changed = false;
  if (open) {
    // The first look without the question only starts the clock, and the next comes 3050 ms later.
    // If output still flows then and no busy marker shows, looks go on until 15 s have passed. A
    // busy marker cuts short this second wait but not the first 3 s.
    if (open->goneAt == 0) open->goneAt = now;
    int64_t gone = now - open->goneAt;
    if (gone < kGoneGrace) return recapture(kGoneGrace - gone + kMargin);
    if (flowing && !sr.busy && gone < kGoneLimit) return recapture(kFlowing + kMargin);
    prompts_.end(ps, "answered-desk");
    if (ps.pub.state == "waiting") panes_.setState(ps, "working", "screen", now);
    changed = true;
  }
  // Comes after the prompt's end, so the same screen is judged by the state that end left behind.
  if (!ps.pub.agent.empty() && turn(ps, sr, now)) changed = true;
  if (changed) panes_.publish(ps);
}

// Returns whether the pane changed. Where the screen alone is not yet proof, it arms another
// capture and returns false.
bool Screens::turn(paneState& ps, const ScreenRead& sr, int64_t now) {
  auto recaptureAfterStop = [&] {
    int64_t delay = kAfterStop + kMargin;
    if (!sr.stopHooks) {
      // Waits out what is left of the second after the stop: 300 ms after it, 700 + 50 = 750. With
      // under 100 ms left, or with stop hooks on screen, the full 1050 is used.
      int64_t rest = kAfterStop - (now - ps.turn.stoppedAt);
      if (rest >= 100) delay = rest + kMargin;
    }
    captureAfter(ps, milliseconds(delay));
  };
  bool justStopped = ps.turn.stoppedAt != 0 && now - ps.turn.stoppedAt < kAfterStop;
  const std::string& state = ps.pub.state;
  if (sr.busy) {
    ps.turn.quietSince = 0;
    if (state == "working" && ps.turn.delegated) {
      // Stop hooks draw busy markers of their own, and markers from the ended turn can linger, so
      // neither shows that the agent itself has gone on.
      if (sr.stopHooks || justStopped) {
        recaptureAfterStop();
        return false;
      }
      turns_.leaveDelegated(ps, "screen");
      return true;
    }
    if (state == "working") return false;
    if (state == "waiting") return panes_.setState(ps, "working", "screen", now);
    if (sr.stopHooks || justStopped) {
      recaptureAfterStop();
      return false;
    }
    // A held turn is continued; otherwise the markers belong to a new one.
    if (ps.turn.held)
      turns_.reopen(ps, "screen", now);
    else
      turns_.start(ps, "screen", now, false);
    return true;
  }
  if (state != "working") return false;
  // No hook will report the end here, so one screen without busy markers finishes the turn at
  // once.
  if (!ps.agentFromHook) {
    turns_.finish(ps, "done", "screen");
    return true;
  }
  // In these cases a still screen does not show that the turn is over, for instance while
  // subagents run, so the quiet time starts afresh.
  if ((ps.pub.agent == "claude" && !sr.inputBox) || ps.pub.agent == "kimi" || !ps.subs.running.empty()) {
    ps.turn.quietSince = 0;
    return false;
  }
  // The pane must look idle at two captures at least 5 s apart. A look in between, say after 2000
  // ms, re-arms for the remaining 3000 + 50, and a busy marker or a question clears the count.
  if (ps.turn.quietSince == 0) {
    ps.turn.quietSince = now;
    captureAfter(ps, milliseconds(kQuietForDone + kMargin));
    return false;
  }
  if (now - ps.turn.quietSince < kQuietForDone) {
    captureAfter(ps, milliseconds(kQuietForDone - (now - ps.turn.quietSince) + kMargin));
    return false;
  }
  turns_.finish(ps, "done", "screen");
  return true;
}

// Needs the lock held. Handles what passing time alone changes, without a capture.
void Screens::tick(paneState& ps, int64_t now) {
  if ((ps.pub.state == "done" || ps.pub.state == "error") && now - ps.pub.since > kIdleFallback) {
    // Reported states fall back too, keeping their source.
    ps.pub.state = "idle";
    ps.pub.since = now;
    panes_.publish(ps);
  }
  if (const Prompt* p = prompts_.open(ps); p && now - p->createdAt > kPromptExpiry) {
    prompts_.end(ps, "expired");
    panes_.publish(ps);
  }
}

// Passes a point in time, not an age: 25 hours before now.
void Screens::forget(int64_t now) { prompts_.forget(now - kPromptForget); }

ScreenRead readScreen(std::string_view screen, std::string_view title, std::string_view agent) {
  ScreenRead r;
  auto all = screenLines(screen);
  // Only the last 15 lines count, so older text further up cannot make the pane look busy.
  std::vector<std::string> ls(all.size() > 15 ? all.end() - 15 : all.begin(), all.end());
  // An unknown agent is read by the same rules as claude.
  bool claudeStyle = agent == "claude" || agent.empty() || agent == "other";
  static const RE2 rule("^─{20,}$");
  int boxEnd = -1;
  for (std::size_t i = 0; i + 2 < ls.size(); ++i)
    if (RE2::FullMatch(std::string(trim(ls[i])), rule) && ls[i + 1].starts_with("❯") &&
        RE2::FullMatch(std::string(trim(ls[i + 2])), rule))
      boxEnd = int(i + 3);
  bool box = boxEnd >= 0;
  // Without a box the last three lines stand in for the area below it: of 15 lines, those from
  // index 12.
  if (!box) boxEnd = ls.size() >= 3 ? int(ls.size()) - 3 : 0;
  r.inputBox = box && claudeStyle;
  static const RE2 spinner(R"(^ ?[·✢✳✶✻✽*] [A-Z][^…]{0,60}…(\s|$))");
  static const RE2 stopHooks(R"((?i)running stop hooks)");
  static const RE2 interrupt(R"((?i)^\s*(\S.*· )?esc to interrupt( ·|$))");
  static const RE2 elapsed(R"((?i)\((\d+[hms]\s*)+•\s*esc to interrupt\))");
  static const RE2 cancel(R"(\(esc to cancel, [^)]*\))");
  static const RE2 qwen(R"(\((?:\d+[hms]\s*)+[^()]*·\s*esc to cancel\))");
  static const RE2 opencode(R"(^\s*[⬝■]{4,}\s+esc\b)");
  // The range starts after U+2800, the blank braille pattern, so a visible spinner dot is
  // required.
  static const RE2 pi(R"(^─{2,} [\x{2801}-\x{28FF}] \S.* ─{3,}$)");
  bool busy = false;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const std::string& l = ls[i];
    if (claudeStyle) {
      if (RE2::PartialMatch(l, spinner)) {
        busy = true;
        if (RE2::PartialMatch(l, stopHooks)) r.stopHooks = true;
      }
      // Counted only below the input box, so the same words in the conversation above it mean
      // nothing.
      if (int(i) >= boxEnd && RE2::PartialMatch(l, interrupt)) busy = true;
    }
    // Excludes agents by name rather than naming one, so an unknown agent is tested too. The qwen,
    // opencode and pi patterns need their exact agent.
    if (agent != "claude" && agent != "gemini" && RE2::PartialMatch(l, elapsed)) busy = true;
    if (agent != "claude" && agent != "codex" && RE2::PartialMatch(l, cancel)) busy = true;
    if (agent == "qwen" && RE2::PartialMatch(l, qwen)) busy = true;
    if (agent == "opencode" && RE2::PartialMatch(l, opencode)) busy = true;
    if (agent == "pi") {
      // The pattern must reach the end of the line, so padding spaces are cut off a copy first.
      std::string t(l);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (RE2::PartialMatch(t, pi)) busy = true;
    }
  }
  // A half circle at the start of the title counts as busy even when no line on the screen does.
  if (claudeStyle && (title.starts_with("◐") || title.starts_with("◑"))) busy = true;
  r.busy = busy || r.stopHooks;
  return r;
}

}  // namespace kelm::watch
