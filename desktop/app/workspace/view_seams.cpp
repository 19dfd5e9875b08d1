#include "desktop/app/workspace/view_seams.hpp"

#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace {

std::optional<WorkspaceEntity> first_workspace(ui::App& app) {
  auto windows = app.windows();
  if (windows.empty()) return std::nullopt;
  return workspace_of(app, windows[0]);
}

}  // namespace

void add_view_seams(ui::test::CommandTable& table, ui::App& app) {
  // As a terminal's "Review ghost shells" asks: the tab opens at the next frame.
  table.add({"call", "ghosts_request local", 2, 2,
             [&app](const ui::test::CommandLine&) -> std::string {
               auto e = first_workspace(app);
               if (!e) return "no workspace";
               e->update(app, [](Workspace& ws, Cx& cx) {
                 ws.ghosts_request = LocalTarget{};
                 cx.notify();
               });
               return {};
             },
             [](const ui::test::CommandLine& l) { return l.arg(0) == "ghosts_request" && l.arg(1) == "local"; }});
}

}  // namespace varlith::workspace
