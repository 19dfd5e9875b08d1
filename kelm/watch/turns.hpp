#pragma once
// Turns of a pane and the notices held back until its screen goes quiet:
// agents often report a stop and carry on, and a phone should buzz once.
// A turn starts, is reopened inside its hold, is delegated to subagents and
// finishes; the notice of a finished or delegated turn waits on the
// scheduler until the pane's screen was quiet long enough.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelm/watch/records.hpp"
#include "kelm/watch/scheduler.hpp"

namespace kelm::watch {

struct paneState;
struct Timings;
class Sink;

// A finished turn whose notice waits for a quiet screen.
struct HeldTurn {
  int64_t start = 0, durMs = 0;
  std::string result;
  TurnSubagents sub;
  bool delegatedSent = false;
  int64_t at = 0;
  int64_t min = 0;  // ms; 0 is none
};

// A delegation whose notice waits for a quiet screen.
struct HeldDel {
  int running = 0;
  int64_t turnMs = 0;
  int64_t at = 0;
};

// What the turns keep of one pane. Times are Unix ms; 0 is unset.
struct PaneTurn {
  int64_t start = 0;
  int64_t stoppedAt = 0;   // the agent last stopped (or delegated)
  int64_t stopAt = 0;      // the newest stop hook heard
  int64_t quietSince = 0;  // the screen has shown nothing new since
  bool delegated = false, delegatedSent = false;
  int lost = 0;  // subagents of this turn given up for lost
  std::optional<HeldTurn> held;
  std::optional<HeldDel> heldDel;
  int64_t holdQuiet = 0;
  Scheduler::TimerID holdTimer = 0;
  uint64_t holdGen = 0;  // which chain of hold checks is current
};

// What the turns need of the pane table. Called with its lock held, but
// screenBusy, which runs the multiplexer and is called without it.
class TurnPanes {
 public:
  virtual ~TurnPanes() = default;
  virtual paneState* find(const std::string& pane) = 0;
  virtual bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) = 0;
  virtual void endPrompt(paneState& ps, const std::string& reason) = 0;
  virtual Pane view(const paneState& ps) = 0;
  virtual void publish(paneState& ps) = 0;
  virtual std::optional<bool> screenBusy(const std::string& pane, const std::string& title,
                                         const std::string& agent) = 0;
  virtual int64_t ms() const = 0;
};

// The turn model of every pane. It shares the pane table's lock (given);
// every operation but the hold checks runs with that lock held.
class Turns {
 public:
  Turns(std::mutex& lock, TurnPanes& panes, Scheduler& sched, const Timings& timings, std::shared_ptr<Sink> sink);

  // A turn starts at at; fresh drops what an earlier turn still holds,
  // otherwise its notice goes now.
  void start(paneState& ps, const std::string& source, int64_t at, bool fresh);
  // The turn held back carries on as if it had not stopped.
  void reopen(paneState& ps, const std::string& source, int64_t at);
  // The agent stopped while subagents run: the turn is theirs now.
  void delegate(paneState& ps, const std::string& source);
  void finish(paneState& ps, const std::string& result, const std::string& source);
  void leaveDelegated(paneState& ps, const std::string& source);
  // What is held goes to the Sink now.
  void release(paneState& ps);

 private:
  void hold(paneState& ps);
  // One check of a hold, on the scheduler; takes the lock itself.
  void check(const std::string& pane, uint64_t gen);

  std::mutex& mu_;
  TurnPanes& panes_;
  Scheduler& sched_;
  const Timings& t_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kelm::watch
