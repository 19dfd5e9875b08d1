#pragma once
// Child programs that never block a kelm-net thread: started with
// posix_spawn, read through close-on-exec pipes on the runtime, their exit
// seen through a pidfd. After the exit the pipes are drained only briefly,
// so a grandchild that keeps a pipe open (the agent kelm starts) never
// holds a wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

struct Command {
  std::string program;
  std::vector<std::string> args;
  // Changes on top of the desktop's own environment: a value sets, none removes.
  std::map<std::string, std::optional<std::string>> env;
  bool capture_out = true, capture_err = true;  // else the null device
  // Kill the child (and reap it) when the limit passes; else it runs on and
  // is reaped in the background whenever it ends.
  bool kill_on_timeout = true;
  std::optional<std::string> dir;
  // The most kept of each captured output (0: all of it); the rest is read
  // and dropped, so a chatty child never blocks on a full pipe.
  std::size_t capture_limit = 0;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number
  bool success() const { return !signaled && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

struct Finished {
  ExitStatus status;
  std::string out, err;
  bool cut = false;  // an output passed the command's capture limit
};

struct TimedOut {
  std::string out, err;  // what the child wrote before the limit
};

// How a run ended: finished, ran past its limit, or could not start (the
// system's error, errno in `start_errno`).
struct RunOutcome {
  std::optional<Finished> finished;
  std::optional<TimedOut> timed_out;
  std::optional<Error> start_error;
  int start_errno = 0;
};

Task<RunOutcome> run_command(Command cmd, std::chrono::milliseconds limit);
// How many children this process has started so far (for the benchmarks).
std::uint64_t children_started();

}  // namespace varlith::core
