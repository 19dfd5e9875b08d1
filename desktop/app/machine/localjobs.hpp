#pragma once
// The jobs that drive this machine's tmux server directly, with kelm's own
// tmux program on the agent's socket. Each runs once on kelm-net and owns
// copies of what it reads.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/links.hpp"
#include "desktop/app/machine/machine.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::machine {

using varlith::core::Result;
template <class T>
using Task = varlith::core::Task<T>;

// The agent's tmux as its version answer names it: "tmux is not reachable"
// when the agent reports no socket or kelm's tmux program is not found.
Task<Result<varlith::core::LocalTmux>> reach_local_tmux(varlith::core::AgentRecord rec);

// The local tmux target of a view's grouped session: "=<session>__<client>:";
// none for a session name outside kelm's rule.
std::optional<std::string> local_client_target(std::string_view session, std::string_view client);

// Whether the text is a tmux pane id (%12): anything else could name a
// window or session to tmux.
bool is_pane_id(std::string_view s);

// The argument vectors, as they follow "-S <socket>".
std::vector<std::string> select_pane_args(const std::string& pane);
std::vector<std::string> kill_pane_args(const std::string& pane);
std::vector<std::string> move_pane_args(const std::string& view_session, Direction d);
std::vector<std::string> resize_pane_args(const std::string& view_session, Direction d);
// The one tmux command line that sets (or, classic, unsets) the view
// session's status line and mouse.
std::vector<std::string> attach_options_args(const std::string& target, bool classic);

Task<Result<void>> select_local_pane_job(varlith::core::AgentRecord rec, std::string pane);
Task<Result<void>> focus_local_pane_job(varlith::core::AgentRecord rec, std::string pane);
Task<Result<void>> kill_local_pane_job(varlith::core::AgentRecord rec, std::string pane);
Task<Result<void>> move_local_pane_job(varlith::core::AgentRecord rec, std::string view_session, Direction d);
Task<Result<void>> resize_local_pane_job(varlith::core::AgentRecord rec, std::string view_session, Direction d);
Task<Result<varlith::core::TmuxWindowState>> read_window_layout_job(varlith::core::AgentRecord rec, std::string view_session);
Task<Result<varlith::core::TmuxWindowState>> restore_pane_sizes_job(varlith::core::AgentRecord rec, std::string window,
                                                               std::string layout, std::string view_session);

// The panes of a view session's window in UI mode, after putting its
// status line off and its mouse on where tmux lost them; empty and zoomed
// while a pane is zoomed.
struct PanesAnswer {
  std::vector<varlith::core::mux::PaneRow> rows;
  bool zoomed = false;
};
// The rows of `list-panes` output; none (zoomed) when a line says so.
std::optional<std::vector<varlith::core::mux::PaneRow>> pane_rows_of(std::string_view list_panes);
Task<Result<PanesAnswer>> local_ui_mode_job(varlith::core::AgentRecord rec, std::string view_session, std::string name);

// The view session's status line and mouse for UI mode (or, classic, back
// to the server's values), tried up to eleven times 300 ms apart; whether
// it took.
Task<bool> apply_attach_options(LocalReady agent, std::string session, std::string client, bool classic);

// tmux's global locale made UTF-8 for new panes, and whether the view's
// client speaks UTF-8 (none: no client attached yet).
struct LocaleAnswer {
  bool failed = false;
  std::optional<bool> client_utf8;
  std::string error;
};
// The value tmux is given: the desktop's own first non-empty LC_ALL,
// LC_CTYPE or LANG when it names UTF-8, else en_US.UTF-8.
std::string desktop_utf8_locale();
bool names_utf8(std::string_view value);
Task<LocaleAnswer> fix_tmux_locale_job(varlith::core::AgentRecord rec, std::string view_session, std::string locale);
std::string locale_answer_text(const LocaleAnswer& a);
// What the window does after an answer of the check: ask again 1.5 s later
// (no client was attached yet; only where `can_retry`, at most five times),
// and redraw when the mark changed.
struct LocaleStep {
  bool retry = false;
  bool redraw = false;
};
LocaleStep take_locale_answer(LocaleCheck& check, const LocaleAnswer& a, bool can_retry);

// A Markdown file a pane's link names, read relative to the pane's folder.
Task<Result<links::OpenedDocument>> open_pane_link_job(varlith::core::AgentRecord rec, std::string target,
                                                      std::string text);

// Goes to the window through the agent, then renames it when a name is given.
Task<Result<void>> switch_view_window_job(varlith::core::Connector c, std::string session, std::string client,
                                          std::int64_t index, std::optional<std::string> name);

}  // namespace varlith::machine
