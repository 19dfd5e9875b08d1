/*
 * Builds a model by creating each of its parts in the app; the list is positional, so its order
 * must follow the order in which Model takes them.
 */
#include "desktop/app/workspace/api/model/model.hpp"

namespace varlith::workspace::model {

Model make_model(ui::App& app) {
  return Model{app.create<Machines>(),  app.create<Sessions>(),     app.create<AgentRows>(),
               app.create<Graphs>(),    app.create<MachinePtys>(),  app.create<Avatars>(),
               app.create<Waiting>(),   app.create<DocumentsIndex>(), app.create<SavedLayouts>(),
               app.create<events::Emitter>(), app.create<LocalStatus>(),
               app.create<ProjectCard>()};
}

}  // namespace varlith::workspace::model
