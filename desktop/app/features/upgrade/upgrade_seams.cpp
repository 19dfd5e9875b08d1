#include "desktop/app/features/upgrade/upgrade_seams.hpp"

#include "desktop/app/model/upgrades.hpp"

namespace varlith::upgrades {

namespace model = varlith::workspace::model;

namespace {

// {KEY: {"state", "text"}} with the key "local" or the slug; the state one of
// "running", "done", "failed", "cannot"; the text the step, the version or
// the message.
nlohmann::ordered_json upgrades_json(const model::Upgrades& upgrades) {
  namespace us = model::upgrade_state;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [machine, state] : upgrades.states) {
    std::string key = std::holds_alternative<LocalTarget>(machine) ? "local" : std::get<RemoteTarget>(machine).slug;
    nlohmann::ordered_json one;
    if (auto* r = std::get_if<us::Running>(&state)) one = {{"state", "running"}, {"text", r->state}};
    else if (auto* d = std::get_if<us::Done>(&state)) one = {{"state", "done"}, {"text", d->version}};
    else if (auto* f = std::get_if<us::Failed>(&state)) one = {{"state", "failed"}, {"text", f->message}};
    else one = {{"state", "cannot"}, {"text", std::get<us::Cannot>(state).message}};
    out[key] = std::move(one);
  }
  return out;
}

}  // namespace

void add_upgrade_seams(workspace::api::seams::Host& s) {
  s.state.push_back([&s](nlohmann::ordered_json& state) {
    if (const auto* m = s.model()) state["upgrades"] = upgrades_json(m->upgrades.read(s.app));
  });
}

}  // namespace varlith::upgrades
