#pragma once
// The view's element tree: a root that fills the pane, owns the keyboard
// focus and registers the view's listeners, the grid, and the layers over
// it (the connection status box and the no-free-terminal card).

#include <optional>
#include <string>

#include "desktop/app/views/terminal/view.hpp"

namespace varlith::terminal {

enum class StatusTone : std::uint8_t { accent, attention, danger };
struct StatusBox {
  std::string text;
  StatusTone tone = StatusTone::accent;
  std::optional<std::string> button;
};
// None while Live or out of ptys (the card shows then).
std::optional<StatusBox> status_box_for(const SessionStatus& s, bool local_shell);

struct NoPtyText {
  std::string title, body;
  bool review = false;
};
NoPtyText no_pty_explanation(const std::string& label, const std::optional<varlith::core::ptys::Ptys>& ptys);

// The panel colour a little see-through, and the rounded box on it that the
// status, the notice and the link line float in.
ui::Color on_panel(ui::Color c);
ui::Element floating_box(ui::App& app);

ui::Element render_terminal_view(const TerminalViewEntity& view, ui::AppWindow& window);

}  // namespace varlith::terminal
