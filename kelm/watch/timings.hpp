#pragma once
// How long the watch engine waits for what: holds, captures, the loop's
// rounds and its saves.

#include <chrono>

namespace kelm::watch {

// The engine's timings, read on the Watcher's clock; tests shorten them.
struct Timings {
  std::chrono::milliseconds holdCheck{250};
  std::chrono::milliseconds holdQuiet{1500};     // quiet screen needed; least hold
  std::chrono::milliseconds holdMinBusy{3000};   // least hold after a delegation or finished subagents
  std::chrono::milliseconds holdLongest{20000};
  std::chrono::milliseconds lostIdle{10 * 60 * 1000};   // heard subagent outside a tool
  std::chrono::milliseconds lostInTool{30 * 60 * 1000};  // heard subagent inside a tool
  std::chrono::milliseconds captureDelay{150};
  std::chrono::milliseconds captureForced{850};
  std::chrono::milliseconds pauseGap{30000};
  std::chrono::milliseconds outputSettle{400};   // capture after output pauses this long
  std::chrono::milliseconds outputLongest{1000};  // and at least this often while it flows
  std::chrono::milliseconds signalDelay{100};     // capture after a bell or notification
  std::chrono::milliseconds round{2000};          // the watch loop's period
  std::chrono::milliseconds spoolDelay{2000};     // the first spool replay after the loop starts
  std::chrono::milliseconds droppedEvery{60000};  // drop log counts, each with another spool replay
  std::chrono::milliseconds roundLimit{3000};     // multiplexer commands of one round
  std::chrono::milliseconds captureLimit{2000};
  std::chrono::milliseconds hookGrace{10000};     // a pane made by a hook that no list shows yet
  std::chrono::milliseconds controlRetry{2000};   // least life of a control-mode client
  std::chrono::milliseconds saveWait{2000};       // a save request waits this long
  std::chrono::milliseconds restoreAge{30 * 60 * 1000};  // oldest saved pane file loaded
};

}  // namespace kelm::watch
