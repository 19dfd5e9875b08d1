#pragma once
// A pane's terminal as the workspace hosts it: what the host may ask of it
// (its element, focus, status, title, grid size, the programs running in a
// local shell), what it tells the terminal (the pane rows, the machine's
// name, the settings), and the events it emits. The terminal view registers
// the one maker; the workspace never knows the view's own types.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/core/connector.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/session.hpp"
#include "desktop/core/task.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace::api {

// What a terminal tells its host, after the update that caused it.
namespace terminal_event {
struct Changed {};
struct Bell {};
struct Connected {};
// The session's first output since it connected: its multiplexer client has attached.
struct Attached {};
struct ReportedClick {};
struct FocusPane {
  std::string pane;
};
struct DividerDragged {};
struct ClosePane {
  std::string pane;
};
struct OpenFile {
  std::string path;
  std::optional<std::string> pane;
};
struct Pressed {};
struct ClaimedSize {};
struct OutOfPtys {};
struct ReviewGhostShells {};
struct ShellExited {};
}  // namespace terminal_event
using TerminalEvent =
    std::variant<terminal_event::Changed, terminal_event::Bell, terminal_event::Connected,
                 terminal_event::ReportedClick, terminal_event::FocusPane, terminal_event::DividerDragged,
                 terminal_event::ClosePane, terminal_event::OpenFile, terminal_event::Pressed,
                 terminal_event::ClaimedSize, terminal_event::OutOfPtys, terminal_event::ReviewGhostShells,
                 terminal_event::ShellExited, terminal_event::Attached>;

// A file a terminal's link named, as read for its document tab: its path
// and text.
using OpenedFile = std::pair<std::string, std::string>;

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual ui::FocusHandle focus_handle() const = 0;
  virtual ui::Element render(ui::AppWindow& window) = 0;
  virtual core::SessionStatus status() const = 0;
  // The title the terminal's program set; a local shell without one is
  // named by its shell.
  virtual std::string title() const = 0;
  // Columns and rows of the grid as last laid out.
  virtual std::pair<std::uint16_t, std::uint16_t> grid_size() const = 0;
  // Each event, handed to fn while the subscription lives.
  virtual ui::Subscription subscribe(std::function<void(const TerminalEvent&, ui::App&)> fn) = 0;

  // Bytes into the terminal as typed keys give them.
  virtual void write_input(std::string bytes) = 0;
  virtual void retry() = 0;
  // The panes of the session's window as last read; `flash` marks them
  // briefly, as a hint that the pane can be picked.
  virtual void set_panes(const std::vector<core::mux::PaneRow>& rows, bool flash) = 0;
  virtual void set_divider_drag(bool on) = 0;
  // The terminal reads the multiplexer's mouse as its own.
  virtual void set_ui_mode(bool on) = 0;
  virtual void set_machine_name(std::string name) = 0;
  // The settings changed: the terminal takes their scrollback and cursor.
  virtual void settings_changed() = 0;
  // Out of ptys: the machine's label (none: this computer) and its use.
  virtual void show_no_pty(std::optional<std::string> label, std::optional<core::ptys::Ptys> ptys) = 0;
  // A file one of its links named could not be opened.
  virtual void show_open_failure(std::string_view error) = 0;

  // A local shell's: its working folder, the programs still running in it,
  // and a Markdown file a link names read against that folder. Each job
  // holds copies of what it reads and outlives the terminal safely.
  virtual core::Task<std::optional<std::string>> working_folder() const = 0;
  virtual core::Task<std::vector<std::string>> running_programs() const = 0;
  virtual core::Task<core::Result<OpenedFile>> open_link(std::string text) const = 0;
};
using TerminalHandle = std::shared_ptr<Terminal>;

// What a terminal shows: a client of a multiplexer session on a machine,
// or a local shell in a folder (the home folder without one).
struct SessionTerminal {
  core::Connector connector;
  std::string session, client;
  bool on_this_computer = false;
};
struct ShellTerminal {
  std::optional<std::string> folder;
};
using TerminalOf = std::variant<SessionTerminal, ShellTerminal>;

using MakeTerminal = std::function<TerminalHandle(ui::App&, ui::Executor&, const TerminalOf&)>;
// A second registration replaces the first.
void register_terminal_maker(ui::App& app, MakeTerminal make);
// The terminal the registered maker makes; none when no view registered one.
TerminalHandle make_terminal(ui::App& app, ui::Executor& exec, const TerminalOf& of);

}  // namespace varlith::workspace::api
