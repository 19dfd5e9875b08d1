#pragma once
// A pane's screen as the watch engine reads it: live output schedules a
// capture once it settles (and at least every second while it flows, soon
// after a bell), state reports in the output set the pane's state, and every
// capture is read: the question it shows opens, keeps or ends the pane's
// prompt, and its busy markers move the pane's turn. The screen is a second
// opinion where hooks report and the only one where none do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/mux/runner.hpp"
#include "kelm/watch/osc.hpp"
#include "kelm/watch/records.hpp"
#include "kelm/watch/scheduler.hpp"

namespace kelm::watch {

struct paneState;
struct Timings;
class Prompts;
class Turns;

// What the pane's output and captures keep: when output came and when it
// settles, the capture timer, the screen's last read and the escape
// sequences being read.
struct PaneScreen {
  int64_t lastOutput = 0, pendingSince = 0, unsettled = 0, lastCapture = 0;
  Scheduler::TimerID timer = 0;
  uint64_t timerGen = 0;  // which arming of the capture timer is current
  oscScanner osc;
};


// What a screen shows of its agent.
struct ScreenRead {
  bool busy = false;
  bool stopHooks = false;
  bool inputBox = false;
};
ScreenRead readScreen(std::string_view screen, std::string_view title, std::string_view agent);

// What the screens need of the pane table. Every call is made with its lock
// held.
class ScreenPanes {
 public:
  virtual ~ScreenPanes() = default;
  virtual paneState* find(const std::string& pane) = 0;
  virtual bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) = 0;
  virtual void publish(paneState& ps) = 0;
  // Output of a pane no round has listed yet.
  virtual void unknown(const std::string& pane) = 0;
  virtual int64_t ms() const = 0;
};

// The screens of every pane. They share the pane table's lock (given); the
// captures run the multiplexer without it.
class Screens {
 public:
  Screens(std::mutex& lock, ScreenPanes& panes, Scheduler& sched, const Timings& timings, Prompts& prompts,
          Turns& turns, std::shared_ptr<mux::Runner> tmux);

  // A pane produced output (bytes already unescaped); takes the lock. The
  // state reports of a pane no round has listed yet are kept for it.
  void output(const std::string& pane, std::string_view bytes);
  // With the lock held: a round listed the pane for the first time, and the
  // reports it wrote before that are taken now, in their order.
  void listed(paneState& ps);
  // With the lock held: the pane's screen is captured and read after delay,
  // in place of a capture asked for earlier and not yet made.
  void captureAfter(paneState& ps, std::chrono::milliseconds delay);
  // Without the lock: the pane's visible screen, none when it could not be
  // read; captured and read now; whether it shows the agent busy.
  std::optional<std::string> capture(const std::string& pane);
  void captureNow(const std::string& pane);
  std::optional<bool> busy(const std::string& pane, const std::string& title, const std::string& agent);
  // A captured screen of the pane, read; takes the lock.
  void read(const std::string& pane, const std::string& screen);
  // With the lock held, on the loop's tick: a finished state and a prompt
  // that aged too long.
  void tick(paneState& ps, int64_t now);
  // Ended prompts old enough are forgotten (the tick's last step).
  void forget(int64_t now);
  // Screen captures so far.
  uint64_t captures() const { return captures_.load(); }

 private:
  // State reports in the pane's output; true when the pane changed.
  bool report(paneState& ps, const std::vector<statusReport>& reports, int64_t now);
  // With the lock held: the reports in the output of a pane not listed yet.
  void keepUnlisted(const std::string& pane, std::string_view bytes, int64_t now);

  // A program that reports its state once, right after it starts, does so
  // before any round lists its pane: its reports wait here, bounded per
  // pane, in panes and in age, since a pane that is never listed (another
  // server's, one gone at once) must not hold them forever.
  struct Unlisted {
    oscScanner osc;
    std::vector<std::pair<statusReport, int64_t>> reports;  // with the time each came
    int64_t since = 0;
  };
  std::map<std::string, Unlisted> unlisted_;
  // What the screen's busy markers do to the pane's turn; true when the pane changed.
  bool turn(paneState& ps, const ScreenRead& sr, int64_t now);

  std::mutex& mu_;
  ScreenPanes& panes_;
  Scheduler& sched_;
  const Timings& t_;
  Prompts& prompts_;
  Turns& turns_;
  std::shared_ptr<mux::Runner> tmux_;
  std::atomic<uint64_t> captures_{0};
};

}  // namespace kelm::watch
