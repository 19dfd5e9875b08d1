#pragma once
// The pane that shows one live terminal: a client of a multiplexer session
// streamed from a machine's agent, or a local shell on a pty of this
// computer. It owns the session, turns keys and text into input, keeps what
// the render and the grid element draw, and tells its owner what happened
// through TerminalEvents.

#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/app/views/terminal/pointer_state.hpp"
#include "desktop/app/workspace/api/terminal.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/session.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::terminal {

inline constexpr std::string_view kTarget = "varlith_terminal::terminal";
inline constexpr std::string_view kLocalShellNoKelm = "a local shell has no kelm";

using Clock = std::chrono::steady_clock;
using varlith::core::SessionStatus;
namespace ss = varlith::core::session_status;

struct PaneBox {
  std::string id;
  std::uint16_t left = 0, top = 0, width = 0, height = 0;
  bool active = false;
  bool operator==(const PaneBox&) const = default;
};

struct CellMetrics {
  float cell_width = 0, cell_height = 0, font_size = 0;
  bool operator==(const CellMetrics&) const = default;
};

enum class DividerKind : std::uint8_t { none, vertical, horizontal };
struct DividerMarker {
  DividerKind kind = DividerKind::none;
  std::uint16_t position = 0;
  bool operator==(const DividerMarker&) const = default;
};

// What the workspace attaches to a view that ran out of ptys: the machine's
// label (none: this computer) and its pty usage, when known.
struct NoPtyDetails {
  std::optional<std::string> label;
  std::optional<varlith::core::ptys::Ptys> ptys;
};

struct ModeBits {
  bool app_cursor = false, bracketed = false, mouse = false, sgr = false, alt = false, alt_scroll = false;
};

// What the view tells its host (the workspace API's terminal events).
namespace event = workspace::api::terminal_event;
using TerminalEvent = workspace::api::TerminalEvent;
std::string_view event_name(const TerminalEvent& e);

// The two settings keys a session's emulation takes.
struct EmulationOptions {
  std::size_t scrollback = 2000;
  term::CursorShape cursor = term::CursorShape::Block;
};

class TerminalView {
 public:
  TerminalView() = default;
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;
  // Sends Close to the session first, so its task ends and its pty hangs up.
  ~TerminalView();

  varlith::core::TerminalSession term_session;
  ui::FocusHandle focus_handle;
  std::optional<std::string> marked_text;
  std::optional<NoPtyDetails> no_pty_details;
  std::vector<PaneBox> pane_boxes;
  std::optional<std::string> hovered_close;
  std::string machine_name;
  std::optional<std::string> notice;
  varlith::core::Connector connector;
  std::string session_name, client_id;

  // Written back by the grid element after each layout, and by the render's
  // bookkeeping: drawing reads the view and writes only these.
  mutable std::optional<CellMetrics> cell_metrics;
  mutable ui::Point grid_origin;
  mutable std::optional<ui::Rect> cursor_cell;
  mutable bool focused = false, window_active = false, cursor_blink_off = false;

  Clock::time_point last_input_at, last_divider_event_at;
  std::optional<Clock::time_point> last_size_claim_at, flash_until;
  std::optional<ui::Point> last_pointer;
  DividerMarker hovered_divider, dragged_divider;
  float wheel_remainder = 0;

  bool button_held = false, was_live = false, had_no_pty = false, shell_exit_reported = false,
       drag_reporting = false, flash_pending = false, on_this_computer = false, is_local_shell = false,
       ui_mode = false;
  // Dividers of the multiplexer window may be dragged: the agent's layout
  // runs in UI mode. Clearing it drops a divider hover or drag.
  bool divider_drag = false;

  // Links, find and the pane history selection mode (pointer_state.hpp).
  std::optional<TerminalLink> hovered_link;
  std::optional<AnchoredLink> pressed_link, menu_link;
  std::optional<FindBar> find_bar;
  std::optional<SelectionMode> selection_mode;
  std::optional<PendingPanePress> pending_press;
  std::map<std::string, Clock::time_point> history_unusable_at;
  std::uint64_t history_requests = 0;
  std::uint8_t pointer_mods = 0;  // the modifiers at the last pointer event

  // What keeps the view running: its executor, the blink loop and timers.
  ui::Executor* exec = nullptr;
  // The blink loop parks while the cursor may not blink; the render, which
  // learns the focus, starts it again.
  mutable ui::Task blink_task;
  mutable bool blink_parked = false;
  // The window and frame count the render, or the grid's prepaint in a
  // frame that only painted, last drew the view in.
  mutable const ui::AppWindow* drawn_window = nullptr;
  mutable std::uint64_t drawn_frame = 0;
  // The root's input handler and listeners, made by the first render: they
  // hold the view's handle alone.
  mutable std::shared_ptr<ui::Listeners> root_listeners;
  mutable bool root_listeners_on_this_computer = false;
  // The session's status the last wake-up saw: while it holds, output
  // shows only in the grid and the view need not be built again.
  std::optional<SessionStatus> woken_status;
  ui::Timer notice_timer, flash_timer;
  std::shared_ptr<std::atomic<bool>> wake_queued = std::make_shared<std::atomic<bool>>(false);

  SessionStatus status() const { return term_session.shared->session_status(); }
  std::string title() const { return term_session.shared->session_title(); }
  pid_t shell_pid() const { return term_session.shared->shell_pid(); }
};

using TerminalViewEntity = ui::Entity<TerminalView>;
using Vx = ui::Context<TerminalView>;

// Reads the settings (scrollback, cursor) from the app.
EmulationOptions emulation_options(ui::App& app);

// A session view of (session, client) on a machine: 100×30 cells of 8×16
// pixels until the first layout.
TerminalViewEntity new_session_view(ui::App& app, ui::Executor& exec, varlith::core::Connector connector,
                                    std::string session, std::string client, bool on_this_computer);
// A local shell in the folder (the home folder without one), with the
// local shell environment.
TerminalViewEntity start_local_shell(ui::App& app, ui::Executor& exec, std::optional<std::string> folder);
// The connector of a local shell: every call fails with "a local shell has no kelm".
varlith::core::Connector local_shell_connector();

void on_session_wakeup(TerminalView& v, Vx& cx);
void update_cursor_blink(TerminalView& v, Vx& cx);
// Starts the parked blink loop again when the cursor may blink now.
void resume_cursor_blink(const TerminalView& v, ui::App& app, ui::WeakEntity<TerminalView> self);
void flash_notice(TerminalView& v, std::string text, Vx& cx);
void clear_notice_if_same(TerminalView& v, const std::string& text, Vx& cx);
// "not opened: {}" for 5 s: a file link that could not be opened.
void show_open_failure(TerminalView& v, std::string_view error, Vx& cx);
void set_session_panes(TerminalView& v, std::vector<PaneBox> panes, Vx& cx);
void end_pane_flash(TerminalView& v, Vx& cx);
// Turning divider dragging off ends a hover or drag of a divider.
void set_divider_drag(TerminalView& v, bool on, Vx& cx);
ModeBits terminal_mode(const TerminalView& v);

// ---- input (keys.cpp has the encoders)

void write_input(TerminalView& v, std::string bytes, Vx& cx);
// Whether the key produced bytes (the event then stops there).
bool on_key_down(TerminalView& v, const ui::KeyEvent& e, Vx& cx);
void commit_text(TerminalView& v, const std::string& text, Vx& cx);
void paste_text(TerminalView& v, std::string_view text, Vx& cx);
void paste_clipboard(TerminalView& v, ui::AppWindow& w, Vx& cx);
// The selected text, none without a selection.
std::optional<std::string> selected_text(const TerminalView& v);
void copy_selection(TerminalView& v, ui::App& app);
void clear_selection(TerminalView& v, Vx& cx);
void scroll_page(TerminalView& v, bool up, Vx& cx);
void clear_terminal_buffer(TerminalView& v, Vx& cx);
void select_all_in_terminal(TerminalView& v, Vx& cx);
void retry_session(TerminalView& v, Vx& cx);
void review_ghost_shells(TerminalView& v, Vx& cx);
// Dropped files: quoted for the shell and pasted; a name with a control
// character types nothing and flashes a notice.
void drop_paths_on_terminal(TerminalView& v, const std::vector<std::string>& paths, ui::AppWindow* w, Vx& cx);
void store_cell_metrics(const TerminalView& v, CellMetrics m, ui::Point origin, std::optional<ui::Rect> cursor);
void apply_emulation_options(TerminalView& v, const EmulationOptions& o);

// The screen's lines as text, trailing blanks trimmed (for tests and the
// headless driver).
std::vector<std::string> screen_lines(const TerminalView& v);

}  // namespace varlith::terminal
