/*
 * Types orchestration events into agents' panes and records the outcome in the run logs, from one
 * process at a time. RunMail waits for the mail lock and then calls MailTick about every two
 * seconds. A tick lists the panes, notes turn ends, may start a pull of remote workers and reads
 * the logs; then carry types single reports and point tells a pane how many messages it is owed.
 * Both append events that later ticks read back, while retry times and unconfirmed lines live only
 * in MailState.
 */
#include "kelm/orch/mail.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>

#include "kelm/base/format.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

namespace {

constexpr int64_t retryMs = 10'000;
constexpr auto typingLimit = std::chrono::seconds(30);
constexpr auto recent = std::chrono::hours(24 * 7);

// Guarded by lockMu; -1 while the lock is not held. Closing this descriptor would give up the
// lock.
int lockFd = -1;
std::mutex lockMu;

bool isBusy(const std::string& state) { return state == "working" || state == "waiting"; }

// A missing or non-boolean field counts as false, so a call that succeeded without confirmation
// stays distinct from a delivery.
bool delivered(const Result<Json>& ans) {
  if (!ans || !ans->is_object()) return false;
  auto it = ans->find("delivered");
  return it != ans->end() && it->is_boolean() && it->get<bool>();
}

// The text found in the input box when the answer is "busy-input".
std::optional<std::string> busyInput(const Result<Json>& ans) {
  if (ans || ans.error().kind() != ErrorKind::Conflict) return std::nullopt;
  const Json body = httpd::errorBody(ans.error());
  auto r = body.find("reason");
  if (r == body.end() || !r->is_string() || r->get<std::string>() != "busy-input") return std::nullopt;
  auto t = body.find("typed");
  // A busy box whose text is not given yields an empty string, not nullopt: callers must still see
  // that the box was occupied.
  return (t != body.end() && t->is_string()) ? t->get<std::string>() : std::string();
}

}  // namespace

// flock belongs to the open file, not the process: a second open of the same path would be refused
// even here, which is why mailLock looks at lockFd first.
bool tryMailLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool mailLock() {
  std::lock_guard lk(lockMu);
  if (lockFd >= 0) return true;
  if (!makePrivateDir(Dir())) return false;
  std::string path = Dir() + "/mail.lock";
  // Close-on-exec: tmux, ttyd and agents started later must not keep the lock
  // alive after this process is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (!tryMailLock(fd)) {
    ::close(fd);
    return false;
  }
  lockFd = fd;
  return true;
}

bool Adopter::submittedSince(const std::string& pane, int64_t ms) const {
  if (!o_.Submitted) return false;
  auto t = o_.Submitted(pane);
  if (t == std::chrono::system_clock::time_point{}) return false;
  return unix_millis(t) > ms;
}

OwnerFn Adopter::owner(const MailPanes& panes) const { return mailOwner(panes, o_.State); }
ParentOf Adopter::parentOf(const MailPanes& panes) const { return parentOfPanes(panes); }

void Adopter::RunMail(const mux::Ctx& ctx) {
  if (!o_.Deliver || !o_.State) return;
  // Another agent on the same kelm home may hold the lock now and exit later:
  // every tick tries again, and the first that holds it sets the mail up.
  bool held = false;
  auto take = [&] {
    if (held || !mailLock()) return held;
    if (!mail_) mail_ = std::make_shared<MailState>();
    mail_->setUp(Now());
    return held = true;
  };
  take();
  // Nothing notifies this condition; it serves as a two-second sleep that a stop request ends
  // early.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  for (;;) {
    // A tick that falls due while a pass runs is not queued up.
    cv.wait_for(lk, ctx.stop(), std::chrono::seconds(2), [] { return false; });
    if (ctx.stop().stop_requested()) return;
    if (take()) MailTick(ctx);
  }
}

void Adopter::MailTick(const mux::Ctx& ctx) {
  if (!mail_) mail_ = std::make_shared<MailState>();
  MailState& ms = *mail_;
  if (!ms.set) ms.setUp(Now());
  if (!o_.Tmux) return;
  // The watch engine's listing of this round serves when there is one.
  auto listing = polled(ctx.with_timeout(std::chrono::seconds(10)), mailPaneFormat, std::chrono::seconds(3));
  if (!listing) return;
  MailPanes panes = parseMailPanes(*listing);

  // Comes before the logs are read, so a turn end noticed in this tick can also be typed in it.
  noticeTurnEnds(ctx, panes);

  if (o_.Remote && o_.Self && Now() - ms.pulled >= 15'000 && !ms.pulling) {
    // An unreachable machine holds a pull for up to 8 s a worker: it runs as
    // a task of its own, so local mail never waits for it.
    ms.pulled = Now();
    ms.pulling = true;
    std::lock_guard lk(ms.pullMu);
    if (ms.puller.joinable()) ms.puller.join();  // finished: pulling was false
    MailState* st = &ms;
    ms.puller = std::jthread([this, st, panes](std::stop_token stop) {
      askElsewhere(mux::Ctx(stop), panes);
      st->pulling = false;
    });
  }

  std::vector<std::string> runs = RecentRuns(recent);
  events_.Keep(runs);
  for (auto it = ms.views.begin(); it != ms.views.end();)
    it = std::find(runs.begin(), runs.end(), it->first) == runs.end() ? ms.views.erase(it) : std::next(it);
  for (const auto& run : runs) {
    auto evs = events_.Read(run);
    auto& view = ms.views[run];
    // Rebuilt only when the cache hands out other events. What carry appends during this tick is
    // therefore not in the view yet, and point reads the cache again.
    if (view.events != evs) {
      view.events = evs;
      view.handled.clear();
      for (const auto& e : *evs)
        if (e.kind == "delivered" || e.kind == "acked") view.handled.insert(e.ref);
      view.owed = owed(*evs);
    }
    for (const auto& m : view.owed) {
      const Event& e = m.event;
      if ((e.kind == "done" || e.kind == "idle" || e.kind == "ask" || e.kind == "reply") && !view.handled.count(e.id))
        carry(ctx, panes, e);
    }
  }
  point(ctx, panes);
}

void Adopter::carry(const mux::Ctx& ctx, const MailPanes& panes, const Event& e) {
  MailState& ms = *mail_;
  std::string r = owner(panes)(e);
  if (r.empty() || IsWaiting(r)) return;
  auto [state, since] = o_.State(r);

  auto deliveredEvent = [&](const std::string& to, const std::string& line, const std::string& why) {
    ms.tried.erase(e.id);
    ms.pending.erase(e.id);
    Event d;
    d.kind = "delivered";
    d.run = e.run;
    d.ref = e.id;
    d.from = e.from;
    d.fromName = e.fromName;
    d.to = to;
    d.toName = callName(panes, to);
    d.text = line;
    d.why = why;
    (void)AppendEvent(std::move(d));
  };

  // A line typed earlier without confirmation counts as delivered once the pane has left idle, or
  // a prompt was submitted, after the typing. Typed at 1000, a state of "working" since 1200
  // confirms it; "idle" since 1200 does not.
  if (auto p = ms.pending.find(e.id); p != ms.pending.end()) {
    const pendingMail& pm = p->second;
    bool confirmed = (since > pm.at && !state.empty() && state != "idle") || submittedSince(pm.to, pm.at);
    if (confirmed) {
      // deliveredEvent erases the pending entry and takes its strings by reference, so it must be
      // given a copy.
      pendingMail copy = pm;
      deliveredEvent(copy.to, copy.line, "");
      return;
    }
  }
  // Must follow the check above: a recipient that took the line is often "working" now, and
  // leaving first would miss that confirmation.
  if (isBusy(state)) return;
  int64_t now = Now();
  // A new try needs 10 s or a state change since the last one. Tried at 100000, a tick at 104000
  // goes on if the state dates from 102000, but not if it dates from 90000.
  if (auto t = ms.tried.find(e.id); t != ms.tried.end() && now - t->second < retryMs && since <= t->second) return;
  ms.tried[e.id] = now;
  std::string line = MailLine(r, callName(panes, r), e);

  mux::Ctx typing = ctx.with_timeout(typingLimit);
  int64_t at = Now();
  auto ans = o_.Deliver(typing, r, line);
  // The box already holds this very line, perhaps from an earlier try, so it is sent over that
  // text. The time is taken anew because confirmation counts from the typing.
  if (auto typed = busyInput(ans); typed && o_.DeliverOver && chat::SameText(*typed, line)) {
    at = Now();
    ans = o_.DeliverOver(typing, r, line, *typed);
  }
  if (delivered(ans)) return deliveredEvent(r, line, "");
  // On an error the line is not counted as typed; the time in tried holds back the next attempt.
  if (!ans) return;
  auto p = ms.pending.find(e.id);
  pendingMail pm;
  // The count and first time carry over only for the same recipient; a new owner starts at zero.
  // The second unconfirmed typing closes the matter as "unconfirmed", so a line is not retyped for
  // ever.
  if (p != ms.pending.end() && p->second.to == r) pm = p->second;
  else pm = pendingMail{r, "", at, 0};
  pm.line = line;
  pm.typed += 1;
  if (pm.typed >= 2) return deliveredEvent(r, line, "unconfirmed");
  ms.pending[e.id] = pm;
}

void Adopter::point(const mux::Ctx& ctx, const MailPanes& panes) {
  MailState& ms = *mail_;
  OwnerFn ownerOf = owner(panes);
  auto sendDelivered = [&](const Event& send, const std::string& to) {
    Event d;
    d.kind = "delivered";
    d.run = send.run;
    d.ref = send.id;
    d.from = send.from;
    d.to = to;
    d.toName = callName(panes, to);
    d.text = send.text;
    (void)AppendEvent(std::move(d));
  };
  std::map<std::string, std::vector<Mail>> lists;
  for (auto& [run, view] : ms.views) {
    // The view may be behind what carry just appended; the cache catches up.
    auto evs = events_.Read(run);
    std::vector<Mail> fresh;
    const std::vector<Mail>* mails = &view.owed;
    if (evs != view.events) {
      fresh = owed(*evs);
      mails = &fresh;
    }
    for (const auto& m : *mails) {
      std::string r = ownerOf(m.event);
      if (r.empty()) continue;
      bool send = m.event.kind == "send";
      // A prompt submitted after such a send is taken as its delivery, and no pointer is typed for
      // it.
      if (send && m.event.ok.value_or(false) && submittedSince(r, m.event.ts)) {
        sendDelivered(m.event, r);
        continue;
      }
      if (send || m.typed) lists[r].push_back(m);
    }
  }
  for (auto& [r, list] : lists) {
    auto [state, since] = o_.State(r);
    if (isBusy(state) || IsWaiting(r)) continue;
    int64_t latest = 0;
    for (auto& m : list) latest = std::max(latest, m.pointedAt);
    std::vector<const Mail*> candidates;
    for (auto& m : list) {
      if (m.pointed >= 3) continue;
      // A first pointer needs an event no older than the horizon: with a start at 12:00, one from
      // 11:40 gets none. A further one needs a prompt submitted since the latest pointer to this
      // pane, and a message gets three at most.
      if ((m.pointed == 0 && m.event.ts >= ms.horizon()) || (m.pointed > 0 && submittedSince(r, latest)))
        candidates.push_back(&m);
    }
    if (candidates.empty()) continue;
    std::string key = "point:" + r;
    int64_t now = Now();
    if (auto t = ms.tried.find(key); t != ms.tried.end() && now - t->second < retryMs && since <= t->second) continue;
    ms.tried[key] = now;
    // Counts the whole list, not just the candidates: with five owed and two due for a pointer,
    // the line speaks of five.
    std::string line = pointerLine(list.size());
    mux::Ctx typing = ctx.with_timeout(typingLimit);
    auto ans = o_.Deliver(typing, r, line);
    if (auto typed = busyInput(ans)) {
      // If the box holds the text of an owed send, that message is submitted in place of a
      // pointer. Either way no pointer is typed over what is there.
      if (o_.DeliverOver)
        for (auto& m : list) {
          if (m.event.kind != "send" || m.event.text.empty() || !chat::SameText(m.event.text, *typed)) continue;
          if (delivered(o_.DeliverOver(typing, r, m.event.text, *typed))) sendDelivered(m.event, r);
          break;
        }
      continue;
    }
    if (!ans) continue;
    ms.tried.erase(key);
    for (const Mail* m : candidates) {
      Event p;
      p.kind = "pointed";
      p.run = m->event.run;
      p.ref = m->event.id;
      p.to = r;
      p.toName = callName(panes, r);
      p.text = line;
      (void)AppendEvent(std::move(p));
    }
  }
}

// Holds pullMu while it joins, so a tick that wants to start another pull waits too.
void Adopter::waitPull() {
  if (!mail_) return;
  std::lock_guard lk(mail_->pullMu);
  if (mail_->puller.joinable()) mail_->puller.join();
}

}  // namespace kelm::orch
