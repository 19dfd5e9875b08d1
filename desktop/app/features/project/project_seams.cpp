/*
 * Registers one call and one state reader with the seam host. Both reach the project flow through
 * with_flow, inside whichever window provides it. The call answers nullopt when the arguments are
 * not its own or no flow was reached, and otherwise an error text, which is empty on success.
 */
#include "desktop/app/features/project/project_seams.hpp"

#include "desktop/app/features/project/project_flow.hpp"
#include "desktop/app/shell/projects.hpp"

namespace varlith::projects {

using nlohmann::ordered_json;

void add_project_seams(workspace::api::seams::Host& s) {
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    if (a.size() != 3 || a[0] != "end_session") return std::nullopt;
    std::optional<core::state::SavedTarget> machine;
    // Splits at the first colon, so "a:b:c" gives "a" and "b:c". With no colon, or a leading one,
    // the machine stays unset and the usage text is returned.
    if (a[1] == "local") machine = core::state::LocalTarget{};
    else if (auto colon = a[1].find(':'); colon != std::string::npos && colon > 0)
      machine = core::state::RemoteTarget{a[1].substr(0, colon), a[1].substr(colon + 1)};
    std::string err;
    if (!s.with_flow<ProjectHost>([&](Host& h) {
          if (!machine) err = "usage: end_session MACHINE SESSION";
          else h.flow().ask_archive_before_close(h, *machine, a[2]);
        }))
      return std::nullopt;
    return err;
  });
  s.state.push_back([&s](ordered_json& state) {
    // What keeps the project actions from kelm ("Looking for kelm…" while
    // its check runs), or "available".
    state["project_files"] = project_files_note(s.app).value_or("available");
    s.with_flow<ProjectHost>([&](Host& h) {
      state["archived_runs"] = h.flow().archived_runs();
      auto run = h.flow().focused_session_project(h);
      state["focused_run"] = run ? ordered_json(*run) : ordered_json(nullptr);
    });
  });
}

}  // namespace varlith::projects
