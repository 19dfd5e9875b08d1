#pragma once
// The header above each view of a terminal tab: the shell header of a local
// shell, the session header with its window strip (a view's: tabs that fit,
// "{} more" with the list of all windows, "+") and its buttons, and the
// listeners of both. The listeners are plain functions of the workspace so
// the sidebar, the strip's host and the tests call the same code the
// elements do.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::workspace {

#ifdef __APPLE__
inline constexpr bool kMacBuild = true;
#else
inline constexpr bool kMacBuild = false;
#endif

inline constexpr float kHeaderHeight = 30;

// The header's square icon buttons, with their drawn icons; the caller
// attaches the click.
enum class PaneIcon : std::uint8_t { split_right, split_down, zoom, open_beside };
// The tooltip is a text of the program's own (a literal, a table's).
ui::Element pane_icon_button(std::string id, PaneIcon icon, std::string_view tooltip, const Palette& p);

// The header of the view, or none: a local shell or an agent-less session
// view alone in its tab in Classic mode has none.
std::optional<ui::Element> render_pane_header(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                              bool focused, bool several, ui::AppWindow& window, const Palette& p);

// The session's windows in the header's left group (UI mode), as the
// registered strip draws them; none when no view registered one.
std::optional<ui::Element> render_window_strip(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                               ui::AppWindow& window, const Palette& p);
// The view's strip state (kept by the pane area).
kit::StripState& window_strip_of(PaneGroup& group, std::uint32_t view);
// The list of all the view's windows, while it is open for the view.
std::optional<ui::Element> render_window_list(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                              ui::AppWindow& window, const Palette& p);

// The window the working dot looks at: the row marked active, else the
// window of the view's first agent row.
std::optional<std::int64_t> current_window_of(const TabView& v);
// The agent of the view's session working in its current window with no
// open prompt, from the machine's agent rows.
const varlith::core::agents::AgentPane* working_agent(const model::AgentRows& rows, const TabView& v);
// "{agent} {pane}{ · title cut to 24}" of an agent chip.
std::string agent_chip_label(const varlith::core::agents::AgentPane& a);

// ---- Listeners

// A click listener that runs f(workspace, event, cx) inside one update, and
// nothing once the workspace is gone.
template <class F>
ui::MouseListener on_workspace_click(ui::WeakEntity<Workspace> weak, F f) {
  return [weak, f](const ui::MouseEvent& m, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { f(w, m, cx); });
  };
}

// Makes the view the focused view of the active terminal tab; false when
// the active tab holds no such view (a stale id), so the caller stops.
bool focus_clicked_view(PaneGroup& group, std::uint32_t view, Cx& cx);
// A header button of a view: its view focused, then the command for it.
void header_mux_command(Workspace& ws, std::uint32_t view, std::string action, Cx& cx);
// A window tab: one click (or a key) goes to the window, a double click
// opens the rename card on its name.
void click_window_tab(Workspace& ws, std::uint32_t view, std::int64_t index, std::string name,
                      const kit::Click& click, Cx& cx);
// "×" of a window tab: what closing the window would end is asked; the
// closing itself waits for the confirmation.
void close_window_tab(Workspace& ws, std::uint32_t view, std::string window_id, std::string name, Cx& cx);
void toggle_window_list(PaneGroup& group, std::uint32_t view, Cx& cx);
void pick_window_list_row(Workspace& ws, std::uint32_t view, std::int64_t index, Cx& cx);
void new_window_from_header(Workspace& ws, std::uint32_t view, Cx& cx);

}  // namespace varlith::workspace
