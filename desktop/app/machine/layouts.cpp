/*
 * Judges one tmux window reading at a time: whether the window sits steady at a view's size,
 * whether its layout is kept, saved or put back, and whether a layout may be sent to tmux. No
 * state is held between calls; the caller brings the earlier and the saved layout.
 */
#include "desktop/app/machine/layouts.hpp"

#include "kelm/tmuxlayout/tmuxlayout.hpp"

namespace varlith::machine {

namespace kc = varlith::core;
using namespace layout_choice_kind;

// The window may be up to two rows shorter than its client, as status lines take rows: with 50
// client rows, window heights 48 to 50 pass and 47 does not.
bool steady_window(const kc::TmuxWindowState& s, std::uint16_t cols, std::uint16_t rows) {
  return s.client_width == cols && s.client_height == rows && !s.zoomed && s.client_width == s.width &&
         s.height <= s.client_height && s.client_height <= s.height + 2;
}

LayoutChoice layout_choice(const std::optional<AppliedLayout>& applied, const kc::TmuxWindowState& s,
                           const std::optional<kc::Saved>& saved) {
  std::optional<kc::PreviousReading> prev;
  if (applied) prev = kc::PreviousReading{applied->layout, applied->width, applied->height};
  kc::LayoutReading now{s.layout, s.panes, s.width, s.height, s.client_width, s.client_height, s.zoomed};
  auto d = kc::decide_window_layout(prev, now, saved);
  if (auto* save = std::get_if<kc::SaveLayout>(&d)) return Save{save->saved};
  if (auto* restore = std::get_if<kc::RestoreLayout>(&d)) return Restore{restore->layout};
  return Keep{};
}

bool sendable_layout(std::string_view window_id, std::string_view layout) {
  if (window_id.size() < 2 || window_id.size() > 21 || window_id[0] != '@') return false;
  for (char c : window_id.substr(1))
    if (c < '0' || c > '9') return false;
  return layout.size() <= 8192 && kelm::tmuxlayout::Fault(layout).empty();
}

}  // namespace varlith::machine
