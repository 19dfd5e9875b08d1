#pragma once
// A program on a pseudo-terminal of ours and the loop that runs it: the
// master is non-blocking with queued writes, so a program that stops
// reading never blocks our reads; output goes to a sink (the terminal under
// its lock); the child's exit is seen on a pidfd. The loop owns its thread
// and ends on its own once the child is reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/term/terminal.hpp"

namespace term {

struct PtyOptions {
  // The program and its arguments; none: the user's login shell.
  std::optional<std::vector<std::string>> program;
  std::optional<std::string> working_directory;
  // Set on top of our own environment (an empty value is still set).
  std::vector<std::pair<std::string, std::string>> env;
  // Output still buffered when the child exits is read before the loop ends.
  bool drain_on_exit = true;
};

struct PtySize {
  std::uint16_t cols = 80, rows = 24, cell_width = 0, cell_height = 0;
};

// The login shell: $SHELL when absolute and executable, else the password
// entry's shell, else /bin/sh.
std::string login_shell();

// Feeds output to the terminal (taking its lock) and gives the deadline of
// a pending synchronized update; called with no bytes once that deadline
// has passed.
using PtyOutput = std::function<std::optional<std::chrono::steady_clock::time_point>(std::string_view)>;

class PtyLoop {
 public:
  // Opens a pty of the size, starts the program on it and the loop on its
  // own thread. The listener gets wakeup after output, child_exit with the
  // wait status and loop_exit last; it and the output sink must outlive the
  // loop's thread (hold them in what the callbacks capture).
  static std::expected<std::shared_ptr<PtyLoop>, std::string> start(const PtyOptions& options, PtySize size,
                                                                     PtyOutput output,
                                                                     std::shared_ptr<Listener> listener);
  ~PtyLoop();

  pid_t pid() const { return pid_; }
  // Queued for the program; dropped once the loop has ended.
  void write(std::string bytes);
  void resize(PtySize size);
  // Hangs up: the master closes, the program's group gets SIGHUP (SIGKILL
  // after 3 s) and is reaped; the thread then ends by itself.
  void shutdown();
  bool ended() const;

  struct State;

 private:
  explicit PtyLoop(std::shared_ptr<State> s, pid_t pid) : s_(std::move(s)), pid_(pid) {}
  std::shared_ptr<State> s_;
  pid_t pid_ = 0;
};

}  // namespace term
