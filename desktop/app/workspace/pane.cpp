/*
 * Passes a terminal tab's calls on to its terminal view while one exists, keeping status, panes
 * and flags on the item so that a null term is allowed throughout.
 */
#include "desktop/app/workspace/pane.hpp"

namespace varlith::workspace {

ui::Element TerminalItem::render(api::ItemContext& cx) {
  if (term) return term->render(cx.window);
  return ui::div().grow();
}

void TerminalItem::refresh_status() {
  if (term) status = term->status();
}

// Status is compared across this call, the title with the one kept by the previous call; a status
// change already taken in by refresh_status() is not reported.
bool TerminalItem::refresh_shown() {
  const auto before = status;
  refresh_status();
  std::string now = title();
  const bool changed = !(before == status) || now != shown_title;
  shown_title = std::move(now);
  return changed;
}

void TerminalItem::retry() {
  retries++;
  if (term) term->retry();
}

void TerminalItem::set_session_panes(std::vector<varlith::core::mux::PaneRow> rows_) {
  // Taking the hint clears it even with no term, so one request flashes at most once.
  const bool flash = std::exchange(pane_hint_pending, false);
  if (term) term->set_panes(rows_, flash);
  panes = std::move(rows_);
}

void TerminalItem::set_divider_drag(bool on) {
  divider_drag = on;
  if (term) term->set_divider_drag(on);
}

void TerminalItem::set_ui_mode(bool on) {
  if (term) term->set_ui_mode(on);
}

std::string TerminalItem::title() const {
  // A local shell's terminal names it (by its shell when its program set no title).
  if (local_shell) return term ? term->title() : std::string("shell");
  return machine_name + " › " + session;
}

const varlith::core::agents::AgentPane* TabView::chat_agent() const {
  if (agents.empty()) return nullptr;
  // With agent_pane "%9" not listed and active_pane "%2" listed, "%2" is returned; the first agent
  // is the fallback. The pointer is into agents, so it must not outlive a change to that list.
  for (auto* want : {&agent_pane, &active_pane})
    if (*want)
      for (auto& a : agents)
        if (a.id == **want) return &a;
  return &agents[0];
}

}  // namespace varlith::workspace
