#pragma once
// The pane sizes of this machine's tmux windows as a window keeps them: the
// layout a window was last seen steady at, whether a steady window's layout
// is kept, saved or put back, and what may reach tmux's select-layout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/core/layouts.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::machine {

// The layout a local view's tmux window was last seen steady at.
struct AppliedLayout {
  std::string key, layout;
  std::uint16_t width = 0, height = 0;
  bool operator==(const AppliedLayout&) const = default;
};

namespace layout_choice_kind {
struct Keep {
  bool operator==(const Keep&) const = default;
};
struct Save {
  varlith::core::Saved saved;
  bool operator==(const Save&) const = default;
};
struct Restore {
  std::string layout;
  bool operator==(const Restore&) const = default;
};
}  // namespace layout_choice_kind
using LayoutChoice = std::variant<layout_choice_kind::Keep, layout_choice_kind::Save, layout_choice_kind::Restore>;
LayoutChoice layout_choice(const std::optional<AppliedLayout>& applied, const varlith::core::TmuxWindowState& state,
                           const std::optional<varlith::core::Saved>& saved);
bool steady_window(const varlith::core::TmuxWindowState& s, std::uint16_t cols, std::uint16_t rows);

// What may reach select-layout: a window id "@N" and a layout of at most
// 8 KiB in tmux's own form, checksum included (tmux 3.3a's server dies on
// some other forms).
bool sendable_layout(std::string_view window_id, std::string_view layout);

}  // namespace varlith::machine
