#pragma once
// The pointer in a terminal view: the cell under it, the four mouse
// listeners and the reports they send, links under the pointer and their
// opening, find, and the selection mode over a pane's history; with the
// layers the render lays over the grid for them.

#include <optional>
#include <string>

#include "desktop/app/views/terminal/element.hpp"
#include "desktop/app/views/terminal/input.hpp"
#include "desktop/app/views/terminal/view.hpp"
#include "desktop/core/records/mux.hpp"

namespace varlith::terminal {

// ---- mouse (mouse.cpp)

std::optional<GridPoint> pixel_to_cell(const TerminalView& v, ui::Point p);
// ESC [ < b ; col+1 ; row+1 M (pressed or motion) or m (released).
std::string mouse_report(int button, int col, int row, bool pressed);
void send_mouse_report(TerminalView& v, int button, int col, int row, bool pressed);
void on_mouse_down(TerminalView& v, const ui::MouseEvent& e, ui::AppWindow* w, Vx& cx);
void on_mouse_up(TerminalView& v, const ui::MouseEvent& e, Vx& cx);
void on_mouse_move(TerminalView& v, const ui::MouseEvent& e, bool left_held, Vx& cx);
// lines: up positive; precise deltas are pixels, divided by the cell height.
void on_wheel(TerminalView& v, ui::Point position, float delta, bool pixels, std::uint8_t mods, Vx& cx);
void on_modifiers_changed(TerminalView& v, std::uint8_t mods, Vx& cx);
// Whole lines of the wheel's running sum (NaN and infinities give none;
// saturated to 32 bits); the rest stays in the remainder.
std::int32_t take_wheel_lines(float& remainder, float lines);

// ---- links (links.cpp)

// The characters of a grid line from column 0, spacers left out, each with
// its column.
std::u32string row_text(const term::Terminal& t, int line, std::vector<int>* columns);
std::optional<TerminalLink> link_under_pointer(const TerminalView& v, int col, int line);
void update_hovered_link(TerminalView& v, std::optional<ui::Point> pointer, bool ctrl, Vx& cx);
std::optional<std::string> file_link_target(const TerminalView& v, const std::string& path);
void open_link(TerminalView& v, const TerminalLink& link, std::optional<std::pair<int, int>> cell, Vx& cx);
void open_menu_link(TerminalView& v, Vx& cx);
void copy_link_target(TerminalView& v, Vx& cx);
void close_link_menu(TerminalView& v, Vx& cx);

// ---- find (find.cpp)

void open_find_bar(TerminalView& v, ui::AppWindow* w, Vx& cx);
enum class FindDirection : std::uint8_t { older, newer };
void find_in_terminal(TerminalView& v, FindDirection d, Vx& cx);
void close_find_bar(TerminalView& v, ui::AppWindow* w, Vx& cx);
// The query as a literal pattern, case-insensitive unless it holds a capital.
std::string find_pattern(std::string_view query);

// ---- selection mode (selection.cpp)

bool history_recently_unusable(const TerminalView& v, const std::string& pane);
// lines = scrollback clamped to 100…10000.
std::size_t history_lines(std::size_t scrollback);
void request_pane_history(TerminalView& v, PendingPanePress press, Vx& cx);
void apply_pane_history(TerminalView& v, std::uint64_t request, varlith::core::Result<varlith::core::mux::PaneHistory> r,
                        Vx& cx);
void finish_snapshot_selection(TerminalView& v, Vx& cx);
void leave_selection_mode(TerminalView& v, Vx& cx);
// Off ends the selection mode and a press waiting for a history.
void set_ui_mode(TerminalView& v, bool on, Vx& cx);
// Handlers the mouse calls while the mode is on; false when not handled.
bool selection_press(TerminalView& v, const GridPoint& p, int click_count, Vx& cx);
void selection_move(TerminalView& v, const GridPoint& p, Vx& cx);
bool selection_release(TerminalView& v, Vx& cx);
void selection_wheel(TerminalView& v, std::int32_t lines, Vx& cx);
std::optional<std::string> snapshot_selected_text(const TerminalView& v);
// The pane under a cell, with its rectangle.
const PaneBox* pane_at(const TerminalView& v, int col, int row);

// The snapshot's rows laid over its pane's cells (the main cursor hidden
// inside it), while selecting.
void place_snapshot_cells(const TerminalView& v, std::vector<std::vector<StyledCell>>& rows, const ThemeColours& theme,
                          std::optional<std::pair<int, int>>& cursor);

// ---- layers (layers.cpp)

// A 1 px line under each on-screen cell of the hovered link, drawn with the backgrounds.
void add_link_underline(const TerminalView& v, TerminalLayers& l, ui::Point origin, int display_offset,
                        const ThemeColours& theme);

std::string selection_hint_text(std::size_t scrolled);
struct LinkLine {
  std::string text;
  bool attention = false;
};
std::optional<LinkLine> link_line(const TerminalView& v);
// The menu's open row (or its refusal) and its copy row.
std::pair<std::string, std::string> link_menu_labels(const TerminalLink& l);
// The listeners the pointer needs on the view's root, and the layers over
// the grid in their order: hint (before the status box), link line, menu,
// find bar.
// `in` is the root's input handler, which the listeners reach the view by.
// The root's cursor is pointer_cursor's.
void add_pointer_listeners(ui::Element& root, const ViewInput* in);
void add_hint_layer(ui::Element& root, const TerminalViewEntity& view, ui::AppWindow& w);
void add_pointer_layers(ui::Element& root, const TerminalViewEntity& view, ui::AppWindow& w);
// The root's cursor: closed hand, hand, I-beam or the resize arrows.
ui::CursorShape pointer_cursor(const TerminalView& v);

}  // namespace varlith::terminal
