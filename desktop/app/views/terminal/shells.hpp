#pragma once
// What the workspace asks of a local shell beside its terminal: the name
// of its tab, its working folder, the programs still running in it, and a
// Markdown file one of its links names, checked and read as one file.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/shell/links.hpp"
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
// The path as shown to the user: the home folder as "~".
std::string display_tilde_path(const std::string& path, const std::optional<std::string>& home);

struct OpenedDocument {
  std::string path, text;
};
// Checks and reads the file through one descriptor, opened without
// blocking on a FIFO or a device: what is read is what was checked.
kelm::Result<OpenedDocument> read_document_file(const std::string& path, const std::optional<std::string>& home);
// The whole local shell link job: resolve against the shell's folder, check, read.
kelm::Result<OpenedDocument> open_shell_link(pid_t pid, std::string_view text);

std::optional<std::string> home_folder();

}  // namespace varlith::terminal
