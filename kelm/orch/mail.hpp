#pragma once
// The mail loop's own state and its lock; the loop itself is the Adopter's.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/inbox.hpp"

namespace kelm::orch {

// A line typed without confirmation.
struct pendingMail {
  std::string to;
  std::string line;
  int64_t at = 0;  // Unix ms, taken just before the typing
  int typed = 0;
};

struct MailState {
  bool set = false;
  int64_t started = 0;                     // Unix ms
  std::map<std::string, int64_t> tried;     // event id, or "point:" and pane → Unix ms
  std::map<std::string, int64_t> turnSeen;  // pane → state-change time already judged
  int64_t pulled = 0;
  std::map<std::string, pendingMail> pending;

  // What one run's log says, kept while the cache hands out the same events.
  struct RunView {
    EventCache::Events events;
    std::set<std::string> handled;  // refs of "delivered" and "acked"
    std::vector<Mail> owed;
  };
  std::map<std::string, RunView> views;

  // The pull of remote workers runs as a task of its own, one at a time.
  std::atomic<bool> pulling{false};
  std::mutex pullMu;
  std::jthread puller;
  ~MailState() {
    if (puller.joinable()) {
      puller.request_stop();
      puller.join();
    }
  }

  void setUp(int64_t now) {
    set = true;
    started = now;
    tried.clear();
    turnSeen.clear();
    pending.clear();
    pulled = 0;
  }
  // The horizon: events from before it get no first pointer and no notice.
  int64_t horizon() const { return started - 15 * 60 * 1000; }
};

// Whether this process holds the mail lock, taking it when it is free. The
// descriptor stays open, and is not inherited, for the life of the process.
bool mailLock();
// An exclusive non-blocking lock on the open file.
bool tryMailLock(int fd);

}  // namespace kelm::orch
