#pragma once
// What a window knows of the machines, as entities the views observe
// without seeing the workspace: each is written only by the workspace's
// jobs and their continuations, which notify it when they changed it; a
// view reads it and observes it (ui::Context::observe). The events of the
// workspace come from `events` (events.hpp).

#include "desktop/app/model/events.hpp"
#include "desktop/app/model/agent_rows.hpp"
#include "desktop/app/model/avatars.hpp"
#include "desktop/app/model/cards.hpp"
#include "desktop/app/model/graphs.hpp"
#include "desktop/app/model/machines.hpp"
#include "desktop/app/model/project_card.hpp"
#include "desktop/app/model/ptys.hpp"
#include "desktop/app/model/saved_layouts.hpp"
#include "desktop/app/model/sessions.hpp"
#include "desktop/app/model/status.hpp"
#include "desktop/app/model/upgrades.hpp"
#include "desktop/app/model/vault_index.hpp"
#include "desktop/app/model/waiting.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace::model {

struct Model {
  ui::Entity<Machines> machines;
  ui::Entity<Sessions> sessions;
  ui::Entity<AgentRows> agent_rows;
  ui::Entity<Graphs> graphs;
  ui::Entity<MachinePtys> ptys;
  ui::Entity<Avatars> avatars;
  ui::Entity<Waiting> waiting;
  ui::Entity<DocumentsIndex> vault_index;
  ui::Entity<SavedLayouts> saved_layouts;
  ui::Entity<events::Emitter> events;
  ui::Entity<LocalStatus> status;
  ui::Entity<ProjectCard> project_card;
  ui::Entity<Upgrades> upgrades;
  ui::Entity<Cards> cards;
};

// Every entity made, empty.
Model make_model(ui::App& app);

// Tells the views what happened (events.hpp), after this update.
template <class E>
void emit_event(const Model& m, ui::App& app, E event) {
  m.events.update(app, [&](events::Emitter&, ui::Context<events::Emitter>& c) { c.emit(std::move(event)); });
}

// Changes a model entity from inside the window's update: f changes the
// record and answers whether it did; only then are its observers told.
template <class T, class F>
void write_model(ui::App& app, const ui::Entity<T>& e, F&& f) {
  e.update(app, [&](T& record, ui::Context<T>& c) {
    if (f(record)) c.notify();
  });
}

}  // namespace varlith::workspace::model
