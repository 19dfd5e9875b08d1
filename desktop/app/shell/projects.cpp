#include "desktop/app/shell/projects.hpp"

#include <stdlib.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/shell/themes.hpp"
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

std::optional<KelmFound> projects_snapshot(ui::App& app) {
  auto* p = app.try_global<Projects>();
  if (!p) return std::nullopt;
  return p->kelm;
}

namespace {
std::filesystem::path home_dir() {
  const char* h = ::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/");
}
bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}
}  // namespace

std::optional<std::filesystem::path> xdg_documents_dir() { return xdg_user_dir("DOCUMENTS"); }

std::optional<std::filesystem::path> xdg_user_dir(std::string_view name) {
  const char* config = ::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dirs =
      (config && *config ? std::filesystem::path(config) : home_dir() / ".config") / "user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_" + std::string(name) + "_DIR=";
    auto at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
    std::string value = line.substr(at + key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path out;
    if (value.starts_with("$HOME/")) out = home_dir() / value.substr(6);
    else if (value == "$HOME") out = home_dir();
    else if (value.starts_with("/")) out = value;
    else return std::nullopt;
    if (is_folder(out)) return out;
    return std::nullopt;
  }
  return std::nullopt;
}

std::filesystem::path project_dir(ui::App& app) {
  std::filesystem::path set = settings(app).projectDir;
  if (is_folder(set)) return set;
  if (auto docs = xdg_documents_dir()) return *docs;
  return home_dir();
}

void remember_project_dir(const std::filesystem::path& file, ui::App& app) {
  std::filesystem::path folder = file.parent_path();
  if (!is_folder(folder) || folder.string() == settings(app).projectDir) return;
  set_project_dir(app, folder.string());
}

}  // namespace varlith
