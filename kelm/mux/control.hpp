#pragma once
// One tmux control-mode client of the layer's own: commands are written to it
// as lines and their answers read back between tmux's %begin and %end (or
// %error) lines, so a question costs a line on a pipe instead of a process.
// The client has no size of its own (it never sends one), so it never
// resizes a window, and it asks for no pane output. While it is down or
// coming back, run() says so and the caller starts a process as before.
// Package-private.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelm/mux/ctx.hpp"
#include "kelm/mux/exec.hpp"

namespace kelm::mux::internal {

// A command line in the form a tmux process takes it (arguments, commands
// apart at ";"), written as one line of tmux's command language.
struct ControlLine {
  std::string text;          // the line, without its line feed
  std::size_t commands = 0;  // how many answers it gets
  bool reads = true;         // every command only reads
};
// The line for args; none when a command of it must run as a process: it
// depends on the asking client (its folder, its session) or waits.
std::optional<ControlLine> controlLine(const std::vector<std::string>& args);
// Whether every command of args (commands apart at ";") only reads: then
// tmux sends no client a notice for it.
bool onlyReads(const std::vector<std::string>& args);
// One argument as a double-quoted word of tmux's command language.
std::string quoteWord(std::string_view s);

class Control {
 public:
  struct Options {
    std::string bin;                  // the tmux program
    std::vector<std::string> server;  // -L name, or nothing for kelm's own server
    // The session to attach to, from "#{session_name}|#{session_group}"
    // lines; "" when there is none to attach to.
    std::function<std::string(std::string_view)> pick;
    // How long a lost connection waits before it is made again, at the
    // earliest; it is made again only when a command asks for it.
    std::chrono::milliseconds retry{1000};
  };
  explicit Control(Options o);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Runs args on the connection within timeout (bounded by ctx); none when
  // the connection is down or the line must run as a process, after which the
  // caller runs it as a process. Asking while down starts the way back.
  std::optional<Ran> run(const Ctx& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& args);
  // The client's process id while it is up; 0 otherwise.
  int pid() const;
  bool up() const;
  // Starts connecting now (in the background) unless up or under way.
  void connect();

 private:
  struct Request;
  struct Conn;
  void connectLoop(std::shared_ptr<Conn> conn);
  void lost(const std::shared_ptr<Conn>& conn);

  Options o_;
  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;  // the connection that is up, or coming up
  bool connecting_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastTry_{};
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;  // one per connection made; ended ones are joined at the next
};

}  // namespace kelm::mux::internal
