/*
 * Puts the project card into the `state` read by adding a callback to the host. The callback
 * builds its JSON from project_card_text, the source of the card's wording, so the read and the
 * card agree.
 */
#include "desktop/app/views/cards/card_seams.hpp"

#include "desktop/app/views/cards/cards.hpp"

namespace varlith::cards {

namespace {

using nlohmann::ordered_json;

// The project card as it reads: its state, lines and buttons.
ordered_json project_card_json(const workspace::model::Model& model, ui::App& app) {
  const auto& c = model.project_card.read(app);
  // No open card reads as null.
  if (!c.card) return nullptr;
  auto t = project_card_text(*c.card, model.machines.read(app).account_machines);
  ordered_json lines = ordered_json::array(), buttons = ordered_json::array();
  // A tag goes before its text with a space.
  for (auto& l : t.lines) lines.push_back(l.tag ? *l.tag + " " + l.text : l.text);
  if (t.conversations) lines.push_back(std::string(*t.conversations ? "[x] " : "[ ] ") + "Include agent conversations");
  for (auto& a : t.after) lines.push_back(a);
  for (auto& [id, label] : t.buttons) buttons.push_back({{"id", id}, {"label", label}});
  return {{"state", t.state}, {"title", t.title}, {"lines", lines}, {"buttons", buttons}};
}

}  // namespace

void add_card_seams(workspace::api::seams::Host& s) {
  // The callback keeps a reference to the host, so the host must outlive it.
  s.state.push_back([&s](ordered_json& state) {
    if (const auto* model = s.model()) state["project_card"] = project_card_json(*model, s.app);
  });
}

}  // namespace varlith::cards
