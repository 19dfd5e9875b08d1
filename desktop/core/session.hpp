#pragma once
// A terminal session's shared record: its status and title for the views,
// its grid size, the terminal behind a fair lock, and the listener of the
// terminal's events. The session task and the views each hold it.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "desktop/core/channel.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/term/processor.hpp"
#include "desktop/term/terminal.hpp"

namespace varlith::core {

namespace session_status {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Live {
  bool operator==(const Live&) const = default;
};
struct Reconnecting {
  std::string reason;
  std::uint32_t attempt = 0;
  bool operator==(const Reconnecting&) const = default;
};
struct Ended {
  std::string message;
  bool operator==(const Ended&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
struct NoFreePty {
  bool operator==(const NoFreePty&) const = default;
};
}  // namespace session_status

using SessionStatus = std::variant<session_status::Connecting, session_status::Live, session_status::Reconnecting,
                                   session_status::Ended, session_status::Failed, session_status::NoFreePty>;

// What the view sends its session task.
namespace session_input {
struct Bytes {
  std::string bytes;
};
struct SetSize {
  std::uint16_t cols = 0, rows = 0;
};
struct Pause {};
struct Resume {};
struct Reconnect {};
struct Close {};
}  // namespace session_input
using SessionInput = std::variant<session_input::Bytes, session_input::SetSize, session_input::Pause,
                                  session_input::Resume, session_input::Reconnect, session_input::Close>;

// The session task's input: unbounded, the view and the listener send, the
// task alone receives. Once the task has gone, sends fail and are dropped.
using InputSender = Sender<SessionInput>;
using InputReceiver = Receiver<SessionInput>;

// A lock that hands the terminal over in turn: a waiter queues on one mutex
// before it takes the data mutex, so neither the task feeding output nor the
// view drawing can take it twice while the other waits.
class FairLock {
 public:
  void lock() {
    std::lock_guard q(queue_);
    data_.lock();
  }
  void unlock() { data_.unlock(); }

 private:
  std::mutex queue_, data_;
};

// The current terminal theme's colours, as the settings last applied them.
struct TerminalColours {
  std::array<term::Rgb, 16> ansi;
  term::Rgb foreground, background, cursor;
};
TerminalColours terminal_theme_colours();
// Until the settings code calls it from apply_settings, this setter is how
// the theme reaches the listener.
void set_terminal_theme_colours(const TerminalColours& c);
// The colour a program gets for a palette index (256: foreground, 257:
// background, 258: cursor).
term::Rgb colour_of_index(const TerminalColours& theme, int index);

struct GridSize {
  std::uint16_t columns = 0, rows = 0, cell_width = 0, cell_height = 0;
  bool operator==(const GridSize&) const = default;
};

class SessionShared : public term::Listener {
 public:
  // The record keeps a weak copy of the sender: the listener's replies do
  // not keep the task's channel open once the view has gone.
  SessionShared(std::function<void()> notify, const InputSender& input, GridSize size, term::Options options = {});

  SessionStatus session_status() const;
  std::string session_title() const;
  void set_session_status(SessionStatus s);
  void resize_session_grid(std::uint16_t columns, std::uint16_t rows, std::uint16_t cell_width,
                           std::uint16_t cell_height);
  void apply_terminal_options(std::size_t scrollback, term::CursorShape shape);

  GridSize size() const;
  std::optional<std::string> exit_message() const;
  // The text waiting to go on the clipboard, taken once.
  std::optional<std::string> take_clipboard();
  bool take_bell() { return bell_.exchange(false); }
  // Set by the first output of each connection, taken once. A connection is
  // live once the agent took it, before the multiplexer's client has
  // attached (and made the client's own view of the session); its first
  // output comes from that client, attached.
  void mark_attached() { attached_.store(true); }
  bool take_attached() { return attached_.exchange(false); }
  bool needs_redraw() const { return needs_redraw_.load(); }
  void clear_redraw() { needs_redraw_.store(false); }
  // The local shell task's wake-up when its pty loop ends.
  void on_exit_signal(std::function<void()> f);
  void clear_exit_message();
  // Sets the redraw flag; wakes the view only when it was clear, so a burst
  // of output wakes it once.
  void mark_changed();
  pid_t shell_pid() const { return shell_pid_.load(); }
  void set_shell_pid(pid_t p) { shell_pid_.store(p); }

  // The terminal, under the fair lock.
  template <class F>
  decltype(auto) with_terminal(F&& f) {
    std::lock_guard l(term_lock_);
    return f(terminal_, processor_);
  }

  // term::Listener
  void title(std::string text) override;
  void reset_title() override;
  void clipboard_store(char kind, std::string text) override;
  void clipboard_load(char kind) override;
  void colour_request(int index, std::function<std::string(term::Rgb)> format) override;
  void pty_write(std::string bytes) override;
  void size_request(std::function<std::string(term::WindowSize)> format) override;
  void bell() override;
  void mouse_cursor_dirty() override { mark_changed(); }
  void cursor_blinking_change() override { mark_changed(); }
  void wakeup() override { mark_changed(); }
  void child_exit(int wait_status) override;
  void loop_exit() override;

 private:
  std::function<void()> notify_;
  InputSender input_;
  std::atomic<pid_t> shell_pid_{0};
  mutable std::mutex title_m_, status_m_, size_m_, clip_m_, exit_m_;
  std::string title_;
  SessionStatus status_;
  GridSize size_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> exit_message_;
  std::function<void()> exit_signal_;
  std::atomic<bool> needs_redraw_{false};
  std::atomic<bool> bell_{false};
  std::atomic<bool> attached_{false};
  FairLock term_lock_;
  term::Terminal terminal_;
  term::Processor processor_;
};

// A pane's terminal session: its shared record and the sending end of its
// input. Dropping it does not stop the task; send Close.
struct TerminalSession {
  std::shared_ptr<SessionShared> shared;
  InputSender input;
};

// Sends the bytes as input; nothing for empty bytes or an ended task.
void write_session(const TerminalSession& s, std::string bytes);

// The message a finished shell leaves, from its wait status.
std::string shell_exit_message(int wait_status);

// A pane's screen and scrollback as a terminal of its own: the record's text
// fed as output, each line break as CR LF but the last.
std::unique_ptr<term::Terminal> pane_snapshot(const mux::PaneHistory& h, std::size_t scrollback_lines);

}  // namespace varlith::core
