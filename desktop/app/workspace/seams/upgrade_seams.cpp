#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

namespace {

// {KEY: {"state", "text"}} with the key "local" or the slug; the state one of
// "running", "done", "failed", "cannot"; the text the step, the version or
// the message.
nlohmann::ordered_json upgrades_json(const Workspace& ws, const ui::App& app) {
  namespace us = model::upgrade_state;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [machine, state] : ws.model.upgrades.read(app).states) {
    std::string key = is_local(machine) ? "local" : std::get<RemoteTarget>(machine).slug;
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

// The machines' kelm updates, in the state read.
void add_upgrade_seams(Seams& s) {
  s.workspace_state.push_back([&s](const Workspace& ws, ordered_json& state) { state["upgrades"] = upgrades_json(ws, s.app); });
}

}  // namespace varlith::workspace::seams
