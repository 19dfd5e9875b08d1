#pragma once
// What a local shell's pane is asked beside its terminal: the name of its
// tab, its working folder, the programs still running in it, and a
// Markdown file one of its links names, checked and read as one file.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/shell/links.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/task.hpp"
#include "kelm/base/error.hpp"

namespace varlith::terminal {

// The terminal's title, else the last part of $SHELL, else "shell".
std::string shell_tab_title(std::string_view terminal_title, const char* shell_env);
// The folder /proc/<pid>/cwd names; none for pid 0 or an unreadable link.
std::optional<std::string> shell_folder(pid_t pid);
// The command names of `ps -A -o ppid=,comm=` lines whose parent is the
// shell, in order: one leading "+" allowed in the id, leading "-" dropped
// from the name, empty names left out.
std::vector<std::string> child_commands(std::string_view ps_output, std::uint32_t shell_pid);

using links::kDocumentLimit;

struct PathRefusal {
  enum Kind { other_machine, no_folder, no_home } kind;
};
// The absolute path a link names: as it stands from "/", under the home
// folder from "~/", else under the working folder.
std::variant<std::string, PathRefusal> resolve_link_path(std::string_view text, bool this_machine,
                                                         std::optional<std::string> folder,
                                                         std::optional<std::string> home);
using links::check_document_file;
using links::is_markdown_path;
using links::display_tilde_path;
using links::OpenedDocument;
using links::read_document_file;
// The whole local shell link job: resolve against the shell's folder, check, read.
kelm::Result<OpenedDocument> open_shell_link(pid_t pid, std::string_view text);

using links::home_folder;

// The same off the UI thread, as the workspace runs them for a local shell's
// pane: each holds its own copies.
varlith::core::Task<std::optional<std::string>> shell_folder_job(pid_t pid);
// The programs still running in the shell, from ps killed and reaped at
// 2 s; empty on any failure.
varlith::core::Task<std::vector<std::string>> shell_children_job(pid_t pid);
varlith::core::Task<varlith::core::Result<std::pair<std::string, std::string>>> open_shell_link_job(pid_t pid,
                                                                                                  std::string text);

}  // namespace varlith::terminal
