#pragma once
// What a click on a window's sidebar row, its pencil and menu, and a
// session row does, and the texts of the fold arrow's tip and of a dragged
// window row. The rows capture their values when drawn; each function acts
// on them through the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/views/sidebar/host.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::sidebar {

struct WindowRow {
  SavedTarget machine;
  std::string session;
  std::int64_t index = 0;
  std::string name;
};
// This machine's documents tab, opened first when the window has none,
// showing the folder.
void open_docs_folder(Host& host, const std::string& folder);
// Keyboard or single click: go to the window; Shift on a terminal tab: the
// session beside the focused view, pinned to the window; double: rename.
void window_row_clicked(Host& host, const WindowRow& row, const kit::Click& click);
// The pencil and the menu's "Rename window…".
void window_rename_clicked(Host& host, const WindowRow& row);
// The menu's release item: the menu closes, and the worker in the pane
// lets its coordinator go.
void window_release_clicked(Host& host, Menus& menus, MenusCx& cx, const SavedTarget& machine,
                            const std::string& pane);

struct SessionRow {
  SavedTarget machine;
  std::string session;
  bool current = false;         // the session the focused view shows
  std::optional<bool> folded;   // none when drawn without a fold state
};
// A single click on the current session folds it; else it comes to the
// front; Shift opens it beside the focused view.
void session_row_clicked(Host& host, const SessionRow& row, const kit::Click& click);
// Folds or unfolds the session's windows in the sidebar.
void toggle_session_fold(Host& host, const SavedTarget& machine, const std::string& session);
// The fold arrow's tip, by the fold the row was drawn with.
std::string fold_tip(bool folded);
// The label a dragged window row carries: where its drop would open it
// (the side of the pane under it), or how to drop it.
std::string split_tip_label(std::string_view name, std::optional<std::uint8_t> zone);

}  // namespace varlith::sidebar
