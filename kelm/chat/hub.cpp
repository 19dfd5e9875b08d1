// Chat streams: one hub per followed pane and subagent tails the transcript
// once, decodes each new line once and fans the events out to its listeners.

#include <sys/stat.h>

#include <deque>
#include <thread>
#include <unordered_set>

#include "kelm/chat/service.hpp"
#include "kelm/chat/transcript.hpp"
#include "kelm/stream/stream.hpp"

namespace kelm::chat {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Growth is drained once the file has been quiet for kQuiet, or after kLongest if writing never
// pauses. As kTick is longer than kQuiet, one tick without growth is enough.
constexpr milliseconds kTick{50}, kQuiet{40}, kLongest{250}, kReconcile{1000};
constexpr std::size_t kPerEvent = 40, kRemembered = 4096;
constexpr int64_t kOutputLimit = 4000, kTextLimit = 64000;

struct listener {
  std::shared_ptr<stream::Stream> st;
  int64_t tail = 40;
};

}  // namespace

// One worker thread runs each hub and polls its transcript. The mutex mu guards the listeners and
// the reading state, and methods ending in Locked expect it to be held. Where the service's mutex
// is needed too, it is taken first.
class hub : public std::enable_shared_from_this<hub> {
 public:
  hub(std::weak_ptr<Service> s, std::string pane, std::string sub)
      : svc(std::move(s)), pane(std::move(pane)), sub(std::move(sub)) {}

  std::string key() const { return pane + "/" + sub; }

  // Weak, so that a hub does not keep the service alive; the worker ends when it can no longer
  // lock it.
  std::weak_ptr<Service> svc;
  const std::string pane, sub;
  std::mutex mu;
  std::vector<std::shared_ptr<listener>> subs;
  resolved res;
  std::optional<Follower> fol;
  std::unique_ptr<Decoder> dec;
  // Shared by all listeners and raised for every send, so one listener sees rising numbers with
  // gaps.
  int64_t seq = 0;
  std::deque<std::string> sentOrder;
  std::unordered_set<std::string> sent;
  int64_t lastSize = 0;
  Steady::time_point firstGrow{}, lastGrw{}, lastReconcile{};
  bool pending = false;
  std::atomic<bool> stopping{false};
  std::thread task;

  // Sends one event to one listener; a listener that cannot take it is dropped.
  bool sendTo(const std::shared_ptr<listener>& l, std::string_view name, const std::string& data) {
    // Removes the listener from subs on failure, so callers that loop must do so over a copy.
    if (l->st->send_encoded(name, ++seq, data)) return true;
    std::erase(subs, l);
    l->st->end();
    return false;
  }
  void broadcast(std::string_view name, const Json& data) {
    std::string enc = stream::encode(data);
    for (auto copy = subs; const auto& l : copy) sendTo(l, name, enc);
  }

  // Returns false for an id already known. Past kRemembered the oldest id is forgotten, and a
  // message that comes back with it counts as new and is appended.
  bool noteSentLocked(const std::string& id) {
    if (!sent.insert(id).second) return false;
    sentOrder.push_back(id);
    if (sentOrder.size() > kRemembered) {
      sent.erase(sentOrder.front());
      sentOrder.pop_front();
    }
    return true;
  }

  void openLocked(const Service& s) {
    res = s.resolveRef(pane, sub);
    fol.reset();
    dec.reset();
    pending = false;
    sent.clear();
    sentOrder.clear();
    lastReconcile = Steady::now();
    if (res.path.empty()) return;
    // The follower starts where the tail read ended, and the decoder that made that read is kept,
    // so its turn and call state fit the next line.
    auto t = readTail(res.path, res.agent, -1, 0, 1);
    if (t) {
      if (auto f = NewFollower(res.path, t->end)) {
        fol = std::move(*f);
        dec = std::move(t->decoder);
        lastSize = fol->Size();
        return;
      }
    }
    res.unavailable = "no-transcript";
    // The empty path records that nothing is open, so a transcript found later is opened without a
    // reset event.
    res.path.clear();
  }

  void snapshotLocked(const Service& s, const std::shared_ptr<listener>& l) {
    // Ending the snapshot at the follower's offset makes the live events carry on exactly where it
    // stops.
    int64_t end = fol ? fol->Offset() : -1;
    Snapshot partial;
    auto w = s.window(pane, sub, end, 0, l->tail, res, &partial);
    Snapshot snap = w ? std::move(*w) : std::move(partial);
    if (!w) snap.unavailable = "no-transcript";
    // Ids in the snapshot count as sent, so a later line with one of them goes out as a
    // replacement and not as a second message.
    for (const auto& m : snap.messages) noteSentLocked(m.id);
    sendTo(l, "snapshot", stream::encode(toJson(snap)));
  }

  // The order matters: listeners are told to discard what they have, then the transcript is
  // reopened, which clears the sent ids, and then new snapshots fill them again.
  void resetLocked(const Service& s, const std::string& reason) {
    broadcast("reset", Json{{"reason", reason}});
    openLocked(s);
    for (auto copy = subs; const auto& l : copy) snapshotLocked(s, l);
  }

  void tickLocked(const Service& s, Steady::time_point now) {
    if (now - lastReconcile >= kReconcile) {
      lastReconcile = now;
      resolved next = s.resolveRef(pane, sub);
      if (next.key() != res.key()) {
        std::string reason = next.path.empty() ? next.unavailable : "switched";
        // With no transcript open before, listeners have nothing to discard and only need a
        // snapshot.
        if (!res.path.empty()) {
          resetLocked(s, reason);
        } else {
          openLocked(s);
          for (auto copy = subs; const auto& l : copy) snapshotLocked(s, l);
        }
        return;
      }
      if (fol) {
        int v = fol->Verify();
        if (v == 2 || v == 3) {
          resetLocked(s, v == 2 ? "rewritten" : "no-transcript");
          return;
        }
      }
    }
    if (fol) {
      struct stat st{};
      // A failed stat skips the whole tick, a waiting drain included; the check made once a second
      // decides whether the transcript is gone.
      if (::stat(res.path.c_str(), &st) != 0) return;
      if (st.st_size != lastSize) {
        if (st.st_size < lastSize || st.st_size < fol->Offset()) {
          resetLocked(s, "rewritten");
          return;
        }
        // firstGrow marks the start of a burst and lastGrw its latest growth. Resetting firstGrow
        // on every growth would let steady writing put off the drain without end.
        if (!pending) pending = true, firstGrow = now;
        lastSize = st.st_size;
        lastGrw = now;
      }
    }
    if (pending && (now - lastGrw >= kQuiet || now - firstGrow >= kLongest)) {
      pending = false;
      drainLocked(s);
    }
  }

  void drainLocked(const Service& s) {
    if (!fol || !dec) return;
    std::vector<Line> lines;
    if (auto r = fol->Read(lines); !r && r.error().message() == errFileReplaced().message()) {
      resetLocked(s, "rewritten");
      return;
    }
    // At most one of the two runs holds messages, because adding to one flushes the other. That
    // keeps events in file order.
    std::vector<Message> replaceRun, appendRun;
    auto flush = [&](std::vector<Message>& run, std::string_view name) {
      // A run of 100 messages goes out as 40, 40 and 20; an empty run sends nothing.
      for (std::size_t i = 0; i < run.size(); i += kPerEvent) {
        Json ms = Json::array();
        for (std::size_t k = i; k < std::min(run.size(), i + kPerEvent); ++k) ms.push_back(toJson(run[k]));
        broadcast(name, Json{{"messages", std::move(ms)}});
      }
      run.clear();
    };
    for (const auto& l : lines) {
      auto d = dec->decode(l.Data, l.Off);
      if (d.message) {
        Message m = Clip(kOutputLimit, kTextLimit, *d.message);
        if (sent.contains(m.id)) {
          if (!appendRun.empty()) flush(appendRun, "append");
          replaceRun.push_back(std::move(m));
        } else {
          noteSentLocked(m.id);
          if (!replaceRun.empty()) flush(replaceRun, "replace");
          appendRun.push_back(std::move(m));
        }
      }
      if (d.turn) {
        // Messages go first, so listeners have those of this line before they hear that its turn
        // changed.
        flush(replaceRun, "replace");
        flush(appendRun, "append");
        broadcast("turn", toJson(*d.turn));
      }
    }
    flush(replaceRun, "replace");
    flush(appendRun, "append");
  }

  void run() {
    while (!stopping) {
      std::this_thread::sleep_for(kTick);
      auto s = svc.lock();
      if (!s) return;
      // Both locks are held while the hub checks for listeners and removes itself, so listen
      // cannot join a hub that is about to leave.
      std::unique_lock sl(s->mu_);
      std::unique_lock hl(mu);
      std::erase_if(subs, [](const std::shared_ptr<listener>& l) { return l->st->gone(); });
      if (subs.empty()) {
        if (auto it = s->hubs_.find(key()); it != s->hubs_.end() && it->second.get() == this) s->hubs_.erase(it);
        // The thread may drop the last reference to its own hub, and destroying a std::thread that
        // is still joinable ends the process.
        task.detach();
        return;
      }
      // File work needs only the hub's lock; keeping the service's would hold up every other pane.
      sl.unlock();
      tickLocked(*s, Steady::now());
    }
  }
};

void Service::listen(httpd::ResponseWriter& w, const httpd::Request& r, const std::string& pane,
                     const std::string& sub, int64_t tail) {
  auto st = stream::Serve(w, r);
  if (!st) return;
  auto l = std::make_shared<listener>(listener{st, tail});
  std::shared_ptr<hub> h;
  bool fresh = false;
  {
    std::lock_guard sl(mu_);
    auto& slot = hubs_[pane + "/" + sub];
    if (!slot) {
      slot = std::make_shared<hub>(weak_from_this(), pane, sub);
      fresh = true;
    }
    h = slot;
    std::lock_guard hl(h->mu);
    if (fresh) h->openLocked(*this);
    // The listener is added before its snapshot so that a failed send can remove it again. The
    // worker starts last and finds everything set up.
    h->subs.push_back(l);
    h->snapshotLocked(*this, l);
    if (fresh) h->task = std::thread([h] { h->run(); });
  }
}

Service::~Service() {
  std::map<std::string, std::shared_ptr<hub>> hubs;
  {
    std::lock_guard l(mu_);
    hubs.swap(hubs_);
  }
  for (auto& [k, h] : hubs) {
    h->stopping = true;
    if (h->task.joinable()) {
      // The worker holds a strong reference during a tick, so it may be the one that destroys the
      // service. A thread cannot join itself.
      if (h->task.get_id() == std::this_thread::get_id()) h->task.detach();
      else h->task.join();
    }
  }
}

}  // namespace kelm::chat
