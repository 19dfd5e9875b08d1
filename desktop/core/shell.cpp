/*
 * Runs a shell on a local pty as a coroutine that waits on two things: the input channel and the
 * signal that the shell has exited. Starting a session builds the channel and the shared record
 * and spawns the task on a new strand, while the caller keeps the record and the sender. Shell
 * output goes from the pty loop's callback straight into the shared terminal; typed bytes, resizes
 * and closing pass through the task. After an exit or a failed start the task stays alive until a
 * Reconnect, a Close or a closed channel.
 */
#include "desktop/core/shell.hpp"

#include <stdlib.h>

#include "kelm/base/latency_trace.hpp"

namespace varlith::core {

namespace ss = session_status;
namespace si = session_input;

std::vector<std::pair<std::string, std::string>> local_shell_environment() {
  return {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "varlith"},
          {"TERM_PROGRAM_VERSION", "0.2.0"}, {"TMUX", ""}, {"TMUX_PANE", ""}};
}

namespace {

std::optional<std::string> home_folder() {
  // An empty variable counts as unset, so an empty HOME falls through to USERPROFILE.
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* v = ::getenv(name); v && *v) return std::string(v);
  return std::nullopt;
}

term::PtySize pty_size(GridSize s) { return {s.columns, s.rows, s.cell_width, s.cell_height}; }

}  // namespace

Task<void> run_local_shell_session(LocalShellRequest request, std::shared_ptr<SessionShared> shared,
                                   InputReceiver input) {
  auto waker = Waker::make(co_await current_strand());
  input.set_notify(waker->ringer());
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is stored before the ring, so the woken task finds it true. Both are captured by
  // value because the record can outlive this coroutine's frame.
  shared->on_exit_signal([loop_ended, ring = waker->ringer()] {
    loop_ended->store(true);
    ring();
  });
  RaceBudget budget;

  term::PtyOptions options;
  options.program = request.program;
  options.working_directory = request.working_directory ? request.working_directory : home_folder();
  options.env = request.env;
  options.drain_on_exit = true;
  auto output = [shared](std::string_view bytes) {
    auto deadline = shared->with_terminal([&](term::Terminal& t, term::Processor& p) {
      return p.advance(t, bytes, SteadyClock::now());
    });
    kelm::latency::mark("grid");
    return deadline;
  };

  for (;;) {
    shared->set_session_status(ss::Connecting{});
    shared->clear_exit_message();
    // Reset before the next loop starts, or the previous shell's exit would end the new one at
    // once.
    loop_ended->store(false);
    // The size is read from the record at each start, so a resize made while no shell ran still
    // counts.
    auto loop = term::PtyLoop::start(options, pty_size(shared->size()), output, shared);
    if (!loop) {
      shared->set_session_status(ss::Failed{"could not start a shell: " + loop.error()});
    } else {
      shared->set_shell_pid((*loop)->pid());
      shared->set_session_status(ss::Live{});
      bool ended = false;
      while (!ended) {
        const auto src = co_await race(*waker, budget, 2,
                                       [&](std::size_t i) { return i == 0 ? input.ready() : loop_ended->load(); },
                                       [] { return std::nullopt; });
        if (src == 1) {
          shared->set_shell_pid(0);
          shared->set_session_status(ss::Ended{shared->exit_message().value_or("the shell exited")});
          ended = true;
          continue;
        }
        std::optional<SessionInput> in;
        const Recv r = input.try_recv(in);
        if (r == Recv::Closed || (in && std::holds_alternative<si::Close>(*in))) {
          (*loop)->shutdown();
          co_return;
        }
        // A wake that yields no message just goes back to waiting.
        if (!in) continue;
        if (auto* b = std::get_if<si::Bytes>(&*in)) (*loop)->write(std::move(b->bytes));
        else if (std::holds_alternative<si::SetSize>(*in)) (*loop)->resize(pty_size(shared->size()));
      }
    }
    // Ended or failed: only Reconnect (start again) and Close count.
    for (;;) {
      // Bytes and SetSize received here are taken off the channel and dropped, so nothing typed at
      // a dead shell reaches the next one.
      co_await race(*waker, budget, 1, [&](std::size_t) { return input.ready(); }, [] { return std::nullopt; });
      std::optional<SessionInput> in;
      const Recv r = input.try_recv(in);
      if (r == Recv::Closed || (in && std::holds_alternative<si::Close>(*in))) co_return;
      if (in && std::holds_alternative<si::Reconnect>(*in)) break;
    }
  }
}

TerminalSession start_local_shell_session(LocalShellOptions o, std::function<void()> wake) {
  auto [tx, rx] = make_channel<SessionInput>();
  term::Options to;
  to.scrollback = o.scrollback;
  to.cursor_shape = o.cursor;
  auto shared = std::make_shared<SessionShared>(std::move(wake), tx, o.size, to);
  LocalShellRequest rq{o.program, o.working_directory, o.env};
  spawn_task(make_strand(), run_local_shell_session(std::move(rq), shared, std::move(rx)));
  return {shared, std::move(tx)};
}

}  // namespace varlith::core
