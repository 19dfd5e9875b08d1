#pragma once
// Whether the kelm program on this machine can save and open project
// files: the Projects global and its check, as far as the menus need it.

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/core/kelm.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith {

struct KelmFound {
  varlith::core::KelmProgram program;
  std::optional<std::string> path_text;  // the login shell's PATH to run it with
};

struct Projects {
  std::string note = "Looking for kelm…";
  std::optional<KelmFound> kelm;
  bool checking = false;
};

inline constexpr std::string_view kProjectTarget = "varlith_terminal::workspace::project";

// Where the check's result comes back to the UI thread.
struct UiPoster {
  ui::Poster poster;
};

// Makes Projects once and starts a check unless one runs.
void init_projects(ui::App& app);
// None once kelm has project files; the reason while not; "Looking for
// kelm…" before Projects exists.
std::optional<std::string> project_files_note(ui::App& app);
// The check's outcome (none: the check was lost): stored, logged, and the
// menus rebuilt when usability or the reason changed.
void load_project_files(ui::App& app, std::optional<varlith::core::Result<KelmFound>> outcome);
// A copy of the usable kelm; none while unknown or unusable.
std::optional<KelmFound> projects_snapshot(ui::App& app);
// The folder offered for project files: the projectDir setting when it names
// a folder, else the documents folder of the XDG user folders, else the
// home folder; never empty.
std::filesystem::path project_dir(ui::App& app);
// The folder of a chosen project file becomes the projectDir setting when
// it is a folder and differs from it.
void remember_project_dir(const std::filesystem::path& file, ui::App& app);
// The documents folder the XDG user folders name (user-dirs.dirs), when it
// is a folder.
std::optional<std::filesystem::path> xdg_documents_dir();
// The folder user-dirs.dirs names for a key ("DOCUMENTS", "DOWNLOAD"),
// when it is a folder.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key);
// The check itself, on the agent client's runtime.
varlith::core::Task<varlith::core::Result<KelmFound>> project_support_job();

}  // namespace varlith
