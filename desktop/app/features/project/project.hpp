#pragma once
// Project files, what needs no window: which run a session's coordinator
// holds, the run's label, the paths kelm is handed, the sizes and names the
// project card says, and which files read as project files. The
// workspace's project flows run them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/records/agents.hpp"
#include "desktop/core/state/project.hpp"
#include "desktop/core/task.hpp"

namespace varlith::projects {

// Whether the text is UTF-8 through and through (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s);
// The last component as text; empty when there is none.
std::string last_name(const std::string& path);
// A path kelm is handed: absolute, so that it never reads as an option.
std::string absolute_text(const std::string& path);
// A file: URL of an absolute path, every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_url(std::string_view path);
// The history's label of the run, else the run id.
varlith::core::Task<std::string> project_label_job(std::string run);
// Why one of the missing folders cannot be handed to kelm (--map splits at
// the first "="); none when all can.
std::optional<std::string> unmappable(const std::vector<varlith::core::state::project::Missing>& missing);

// The run id of the first agent of the session that is a coordinator with a
// run id.
std::optional<std::string> coordinator_run_of(const std::vector<varlith::core::agents::AgentPane>& agents,
                                              const std::string& session);
// "{} bytes", "{} KB", "{:.1} MB": rounded to nearest, ties to even.
std::string saved_size_text(std::uint64_t bytes);
// Whether the last component's extension is exactly "varlith".
bool is_project_file_name(const std::string& path);

}  // namespace varlith::projects
