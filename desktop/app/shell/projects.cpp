#include "desktop/app/shell/projects.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

varlith::core::Task<varlith::core::Result<KelmFound>> project_support_job() {
  auto path_text = co_await varlith::core::login_shell_path();
  auto choice = co_await varlith::core::resolve_kelm(path_text);
  if (!choice) co_return varlith::core::fail("kelm was not found on this machine");
  // g++ 12 cannot take a braced list inside a coroutine's co_await.
  std::vector<std::string> args;
  args.push_back("project");
  args.push_back("--help");
  auto run = co_await varlith::core::run_kelm(choice->program, path_text, std::move(args), 10);
  if (!run) co_return varlith::core::fail(run.error());
  if (run->out.find("kelm project save") == std::string::npos && run->err.find("kelm project save") == std::string::npos)
    co_return varlith::core::fail(fmt::format("kelm {} has no project files: update kelm", choice->program.version));
  KelmFound found;
  found.program = choice->program;
  found.path_text = path_text;
  co_return found;
}

void init_projects(ui::App& app) {
  if (!app.try_global<Projects>()) app.set_global(Projects{});
  Projects& p = *app.try_global<Projects>();
  if (p.checking) return;
  auto* ui_poster = app.try_global<UiPoster>();
  if (!ui_poster) return;  // no UI loop to answer to (a headless tool): no check runs
  p.checking = true;
  auto job = varlith::core::spawn_job(project_support_job());
  job.on_ready([job, poster = ui_poster->poster, &app]() mutable {
    poster.post([job, &app]() mutable {
      auto v = job.try_take();
      load_project_files(app, std::move(v));
    });
  });
}

std::optional<std::string> project_files_note(ui::App& app) {
  auto* p = app.try_global<Projects>();
  if (!p) return "Looking for kelm…";
  if (p->kelm) return std::nullopt;
  return p->note;
}

void load_project_files(ui::App& app, std::optional<varlith::core::Result<KelmFound>> outcome) {
  if (!app.try_global<Projects>()) app.set_global(Projects{});
  Projects& p = *app.try_global<Projects>();
  p.checking = false;
  varlith::core::Result<KelmFound> r = outcome ? std::move(*outcome) : varlith::core::fail("kelm could not be asked");
  log_info(kProjectTarget, fmt::format("project files: {}", r ? std::string("kelm has them") : r.error().chain()));
  bool was_usable = p.kelm.has_value();
  std::string old_note = p.note;
  if (r) {
    p.kelm = std::move(*r);
    p.note.clear();
  } else {
    p.kelm.reset();
    p.note = r.error().chain();
  }
  bool changed = was_usable != p.kelm.has_value() || (!p.kelm && old_note != p.note);
  if (!changed) return;
  refresh_menus(app);
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

}  // namespace varlith
