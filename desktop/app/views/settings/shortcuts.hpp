#pragma once
// The shortcuts page: the keymap in words, one row per binding that has a
// label (placeholders fold into the row above), under group headings in
// the table's order, with this platform's key texts.

#include <array>
#include <string_view>

#include "desktop/ui/core/window.hpp"

namespace varlith {

struct ShortcutEntry {
  std::string_view group, label, mac_keys, linux_keys;
};
// One entry per key binding, in the keymap's order.
extern const std::array<ShortcutEntry, 78> shortcut_entries;
inline constexpr std::string_view kShortcutsModeNote =
    "As in iTerm2's tmux integration: a tmux window is a tab, a session is a window. Everything not listed here goes "
    "to tmux, prefix keys included.";
inline constexpr std::string_view kShortcutsUiNote =
    "In UI mode on this machine, a pane takes the focus when the pointer moves onto it, and its borders can be "
    "dragged. Hold Shift to select text in the app instead of in tmux.";

// The page has no state but where it is scrolled to.
struct ShortcutsView {
  ui::ScrollHandle scroll;
};
ui::Element render_shortcuts_page(const ShortcutsView& view, ui::AppWindow& w);

}  // namespace varlith
