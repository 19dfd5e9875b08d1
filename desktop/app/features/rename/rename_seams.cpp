/*
 * Gives the seams host two closures: one saves the open card with the text of a rename_save
 * command, the other writes the card into the state JSON. Both hold s by reference, so s must stay
 * in place while they can run.
 */
#include "desktop/app/features/rename/rename_seams.hpp"

#include "desktop/app/features/rename/rename_flow.hpp"

namespace varlith::renames {

using nlohmann::ordered_json;

void add_rename_seams(workspace::api::seams::Host& s) {
  // What is typed into the card keeps its spaces: the rest of the line.
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine& l) -> std::optional<std::string> {
    if (a.empty() || a[0] != "rename_save") return std::nullopt;
    std::string rest = l.text().substr(l.text().find("rename_save") + std::string_view("rename_save").size());
    // One separating space goes, no more: with two spaces before new, save gets " new", and
    // rename_commit trims it later.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    std::string err;
    if (!s.with_flow<RenameHost>([&](Host& h) {
          if (!h.flow().card) err = "no rename card";
          else h.flow().save(h, rest);
        }))
      return std::nullopt;
    return err;
  });
  s.state.push_back([&s](ordered_json& state) {
    ordered_json card = nullptr;
    s.with_flow<RenameHost>([&](Host& h) {
      const auto& c = h.flow().card;
      if (!c) return;
      ordered_json target;
      if (auto* w = std::get_if<WindowTarget>(&c->target)) target = {{"view", w->view}, {"index", w->index}};
      else target = {{"slug", std::get<MachineTarget>(c->target).slug}};
      // The name here is the one the card opened on, not the text typed so far.
      card = {{"target", target},
              {"name", c->current},
              {"saving", c->saving},
              {"error", c->error ? ordered_json(*c->error) : ordered_json(nullptr)}};
    });
    state["rename_card"] = card;
  });
}

}  // namespace varlith::renames
