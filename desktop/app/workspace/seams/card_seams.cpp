/*
 * Adds the project card to the state the seams report, under the key project_card. It is read from
 * the workspace's models each time the state is put together, and is null while there is no card.
 */
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

namespace {

// The project card as it reads: its state, lines and buttons.
ordered_json project_card_json(const Workspace& ws, ui::App& app) {
  const auto& c = ws.model.project_card.read(app);
  if (!c.card) return nullptr;
  auto t = cards::project_card_text(*c.card, ws.model.machines.read(app).account_machines);
  ordered_json lines = ordered_json::array(), buttons = ordered_json::array();
  for (auto& l : t.lines) lines.push_back(l.tag ? *l.tag + " " + l.text : l.text);
  // Unset leaves the line out; otherwise it reads as a checkbox, "[x]" for on and "[ ]" for off,
  // before the card's closing lines.
  if (t.conversations) lines.push_back(std::string(*t.conversations ? "[x] " : "[ ] ") + "Include agent conversations");
  for (auto& a : t.after) lines.push_back(a);
  for (auto& [id, label] : t.buttons) buttons.push_back({{"id", id}, {"label", label}});
  return {{"state", t.state}, {"title", t.title}, {"lines", lines}, {"buttons", buttons}};
}

}  // namespace

void add_card_seams(Seams& s) {
  s.state.push_back([&s](const Workspace& ws, ordered_json& state) { state["project_card"] = project_card_json(ws, s.app); });
}

}  // namespace varlith::workspace::seams
