#pragma once
// Finding the kelm program to run (the newest of the login shell's PATH,
// ~/.local/bin and the app's own copy), the command every kelm child is
// built on, and running a kelm command line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/process.hpp"

namespace varlith::core {

struct KelmProgram {
  std::string path, version;
  bool from_app = false;
};
struct PassedOver {
  std::string version, path;
};
struct KelmChoice {
  KelmProgram program;
  std::optional<PassedOver> passed_over;
};

// The PATH of the user's login shell; callers asking while a probe runs
// share its answer.
Task<std::optional<std::string>> login_shell_path();
Task<std::optional<std::string>> kelm_version_of(std::string path);
bool version_older(std::string_view a, std::string_view b);
std::optional<std::filesystem::path> local_bin_dir();
std::vector<std::filesystem::path> app_kelm_path();
Task<std::optional<KelmChoice>> resolve_kelm(std::optional<std::string> path_text);
// The same over given app places (the app's own copies in a test).
Task<std::optional<KelmChoice>> resolve_kelm_among(std::optional<std::string> path_text,
                                                   std::vector<std::filesystem::path> app_places);

bool locale_names_utf8(std::string_view locale);
bool locale_is_utf8();
std::string tmux_locale();
// The child command of a kelm program: input from nothing, both outputs
// captured, PATH set when given, a UTF-8 locale when the desktop has none.
Command kelm_command(std::string program, const std::optional<std::string>& path_text);

struct KelmRun {
  ExitStatus status;
  std::string out, err;
};
// What one kelm run keeps of each output; a cut answer fails its reader.
inline constexpr std::size_t kKelmOutputMax = std::size_t(16) << 20;
// A kelm command line with TMUX and TMUX_PANE removed; "could not run kelm: {}"
// (the system's reason and its os error number) or "kelm did not finish in {} s".
Task<Result<KelmRun>> run_kelm(KelmProgram program, std::optional<std::string> path_text,
                               std::vector<std::string> args, unsigned limit_s);

void push_map_args(std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& pairs);
// The path with the home folder shown as "~" when it lies below it (by
// components); the home folder itself stays as it is.
std::string tilde_path(std::string_view path);

}  // namespace varlith::core
