#pragma once
// The desktop's self-update: where it is installed, the release package
// downloaded from the download server and checked against the release's
// SHA256SUMS, unpacked safely, and put in place with the old files kept
// beside the new ones for one rollback; and the clean-up at the next start.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

namespace update_target {
// An application bundle (another system's form; never found on Linux).
struct Bundle {
  std::filesystem::path path;
};
// The folder that holds the executable.
struct Folder {
  std::filesystem::path path;
};
}  // namespace update_target
using UpdateTarget = std::variant<update_target::Bundle, update_target::Folder>;

// Progress words: "downloading", "checking", "installing".
using UpdateProgress = std::function<void(std::string_view)>;

inline constexpr std::string_view kDevelopmentBuild = "this is a development build; it does not update itself";
// A build tree never updates itself (runs_from_build_tree).
bool is_development_build(const std::filesystem::path& exe);
Result<UpdateTarget> find_update_target();
// "varlith-terminal-{version}-linux-x64.tar.gz", leading "v"s dropped.
std::string update_package_name(std::string_view version);
// Returns the program to start. The version must read as a release version
// as it stands: it names a path on the server and a file here.
Task<Result<std::filesystem::path>> self_update(UpdateTarget target, std::string version, UpdateProgress progress);
void update_progress(const UpdateProgress& progress, std::string_view word);
// Removes the staging folder and the ".old" files the last update made.
void clear_update_leftovers();
void clear_update_leftovers_in(const std::filesystem::path& install);
Result<void> start_detached(const std::filesystem::path& program);

struct StepOutput {
  std::string out, err;
};
Task<Result<StepOutput>> run_update_step(std::string program, std::vector<std::string> args);

}  // namespace varlith::core
