#pragma once
// The desktop's side of kelm's project files: finding a kelm that has them,
// running its save, show and open commands, and the texts the projects card
// and a few messages show of the answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/core/kelm.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/state/project.hpp"

namespace varlith::core::flows {

namespace pj = state::project;

// The kelm that project commands run, with the login shell's PATH for it.
struct ProjectKelm {
  KelmProgram program;
  std::optional<std::string> search_path;
};

// "kelm was not found on this machine", or "kelm {} has no project files:
// update kelm" when its help does not name "kelm project save".
Task<Result<ProjectKelm>> probe_project_kelm();
// The same over a program already chosen.
Task<Result<ProjectKelm>> check_project_kelm(ProjectKelm kelm);

using FolderMap = std::vector<std::pair<std::string, std::string>>;

// The argument lists and limits of the commands.
std::vector<std::string> project_save_args(const std::string& run, const std::string& file, bool archive,
                                           bool with_conversations);
unsigned project_save_limit(bool with_conversations);
std::vector<std::string> project_show_args(const std::string& file, const FolderMap& map);
std::vector<std::string> project_open_args(const std::string& file, const FolderMap& map);

Task<pj::ProjectAnswer<pj::Saved>> project_save(ProjectKelm kelm, std::string run, std::string file, bool archive,
                                                bool with_conversations);
Task<pj::ProjectAnswer<pj::Shown>> project_show(ProjectKelm kelm, std::string file, FolderMap map);
Task<pj::ProjectAnswer<pj::Opened>> project_open(ProjectKelm kelm, std::string file, FolderMap map);

// The display name of the first machine whose slug or host name is the key.
std::optional<std::string> machine_name_for(const std::vector<machines::Machine>& machines, std::string_view key);

enum class OpenedKind { Resumed, New, OpenAlready, NotOpened, Other };
struct OpenedLine {
  std::string title, text;
  OpenedKind kind = OpenedKind::Other;
};
// "resumed", "new", "open_already", "not_opened", "other".
std::string_view opened_kind_name(OpenedKind k);
OpenedLine describe_open_outcome(const pj::OpenedMember& member, const std::vector<machines::Machine>& machines);

// Texts of the project flow.
std::string project_file_name(std::string_view label, std::string_view fallback);
std::vector<std::string> project_saved_lines(const pj::Saved& saved);
std::optional<std::string> new_conversations_note(const std::vector<pj::OpenedMember>& members);
// The session to show after an open: the coordinator's when it went on.
std::optional<std::string> project_focus_session(const std::vector<pj::OpenedMember>& members);
struct RunningProcess {
  std::string command, state;
};
std::string join_name_details(const std::vector<std::vector<RunningProcess>>& windows);
std::string size_text(std::uint64_t n);

}  // namespace varlith::core::flows
