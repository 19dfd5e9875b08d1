/*
 * Puts three commands into a test driver's table: one asks for the ghost shells tab, one starts an
 * update check, and one prints the check's state as a line of JSON. The handlers share no state
 * but the app they captured by reference, which must outlive the table. Each looks the workspace
 * up again when it runs, so the commands can be added before a window exists. An empty answer
 * means the command did its work; "no workspace" means it found nothing to act on.
 */
#include "desktop/app/workspace/view_seams.hpp"

#include <nlohmann/json.hpp>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace {

// The empty list is answered before index 0 is read. With several windows open, the commands act
// on the one listed first, active or not.
std::optional<WorkspaceEntity> first_workspace(ui::App& app) {
  auto windows = app.windows();
  if (windows.empty()) return std::nullopt;
  return workspace_of(app, windows[0]);
}

nlohmann::ordered_json update_json(const AppUpdate& u) {
  using nlohmann::ordered_json;
  return std::visit(
      [](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        // The alternatives are told apart at compile time; whatever the chain does not name ends
        // in the last branch as "none".
        if constexpr (std::is_same_v<T, update::Available>) return {{"state", "available"}, {"version", v.version}};
        else if constexpr (std::is_same_v<T, update::Required>)
          return {{"state", "required"}, {"version", v.version}, {"message", v.reason}};
        else if constexpr (std::is_same_v<T, update::Updating>) return {{"state", "installing"}, {"phase", v.phase}};
        else if constexpr (std::is_same_v<T, update::UpToDate>) return {{"state", "up-to-date"}};
        else if constexpr (std::is_same_v<T, update::Failed>) return {{"state", "failed"}, {"message", v.error}};
        else return {{"state", "none"}};
      },
      u);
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
  table.add({"call", "update_check manual|auto", 2, 2,
             [&app](const ui::test::CommandLine& l) -> std::string {
               auto e = first_workspace(app);
               if (!e) return "no workspace";
               e->update(app, [&](Workspace& ws, Cx& cx) { start_update_check(ws, l.arg(1) == "manual", cx); });
               return {};
             },
             [](const ui::test::CommandLine& l) {
               // Two entries share the word "call", so the arguments decide which one takes a
               // line: "call update_check later" matches neither.
               return l.arg(0) == "update_check" && (l.arg(1) == "manual" || l.arg(1) == "auto");
             }});
  // {"update":{"app_update","failures","disabled"}}: the check's state as the window holds it.
  table.add({"update", "", 0, 0, [&app](const ui::test::CommandLine&) -> std::string {
               auto e = first_workspace(app);
               if (!e) return "no workspace";
               Workspace& ws = const_cast<Workspace&>(e->read(app));
               nlohmann::ordered_json out = {{"app_update", update_json(frame_of(ws).app_update)},
                                             {"failures", ws.update_check_failures},
                                             {"disabled", disabled_features()}};
               std::printf("%s\n", nlohmann::ordered_json{{"update", out}}.dump().c_str());
               // Output to a pipe is buffered in blocks, so without the flush a driver waiting for
               // this line could wait until the program ends.
               std::fflush(stdout);
               return {};
             }});
}

}  // namespace varlith::workspace
