/*
 * Finds out about a local shell: a title for its tab, its current folder, the commands running
 * directly under it, and the document that a link in its text names. The folder is read from /proc
 * and the commands from ps, so both hold for the moment of asking. The job functions offer this
 * work as coroutine tasks; those for the folder and the commands answer with nothing on failure,
 * while the one for links returns an error text.
 */
#include "desktop/app/views/terminal/shells.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "desktop/core/process.hpp"
#include "fmt/format.h"
#include "kelm/base/subprocess.hpp"
#include "kelm/base/utf8.hpp"

namespace varlith::terminal {

namespace fs = std::filesystem;

namespace {

// Returns a view into the argument, which must outlive it. Text of blanks alone gives an empty
// view.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

// Falls back from the terminal's own title to the last part of the shell's path, then to a fixed
// word. "/usr/bin/fish" gives "fish", while "/bin/" has nothing after the slash and gives "shell".
std::string shell_tab_title(std::string_view terminal_title, const char* shell_env) {
  if (!terminal_title.empty()) return std::string(terminal_title);
  if (shell_env) {
    std::string_view s(shell_env);
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (!last.empty() && links::valid_utf8(s)) return std::string(last);
  }
  return "shell";
}

// None as well when the link cannot be read, for instance because the process has ended.
std::optional<std::string> shell_folder(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  if (ec) return std::nullopt;
  return p.string();
}

// Each line holds a parent id and a command. For shell 812 the line " 812 /usr/bin/vim" gives
// "vim", and "812 -bash" gives "bash". Lines that do not parse are skipped.
std::vector<std::string> child_commands(std::string_view out, std::uint32_t shell_pid) {
  std::vector<std::string> names;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto sp = line.find_first_of(" \t");
    std::string_view id = line.substr(0, sp);
    // from_chars does not accept a leading plus, so it is taken off by hand.
    if (!id.empty() && id[0] == '+') id.remove_prefix(1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The number must fill the whole first word, so "812x" does not pass for 812.
    if (id.empty() || ec != std::errc() || end != id.data() + id.size() || v != shell_pid) continue;
    if (sp == std::string_view::npos) continue;
    // The name is the rest of the line, not the next word, so a command with blanks in it stays
    // whole.
    std::string_view name = trim(line.substr(sp));
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// Another machine is refused before the text is looked at. Of the refusals from links, no_home
// keeps its meaning and the others become no_folder.
std::variant<std::string, PathRefusal> resolve_link_path(std::string_view text, bool this_machine,
                                                         std::optional<std::string> folder,
                                                         std::optional<std::string> home) {
  if (!this_machine) return PathRefusal{PathRefusal::other_machine};
  auto r = links::resolve_link_path(text, folder, home);
  if (auto* why = std::get_if<links::PathRefusal>(&r))
    return PathRefusal{*why == links::PathRefusal::no_home ? PathRefusal::no_home : PathRefusal::no_folder};
  return std::get<std::string>(std::move(r));
}

kelm::Result<OpenedDocument> open_shell_link(pid_t pid, std::string_view text) {
  auto home = home_folder();
  std::optional<std::string> folder;
  // The shell's folder is looked up only for a relative path, so an absolute one or one under the
  // home folder opens even when that folder cannot be read.
  if (!(text.starts_with("/") || text.starts_with("~/"))) folder = shell_folder(pid);
  auto resolved = resolve_link_path(text, true, folder, home);
  if (auto* r = std::get_if<PathRefusal>(&resolved))
    return kelm::fail(r->kind == PathRefusal::no_home     ? "no home folder"
                      : r->kind == PathRefusal::no_folder ? "the shell's folder is not known"
                                                          : "a file on another machine");
  return read_document_file(std::get<std::string>(resolved), home);
}

varlith::core::Task<std::optional<std::string>> shell_folder_job(pid_t pid) { co_return shell_folder(pid); }

varlith::core::Task<std::vector<std::string>> shell_children_job(pid_t pid) {
  namespace kc = varlith::core;
  auto program = kelm::look_path("ps");
  if (pid <= 0 || !program) co_return std::vector<std::string>{};
  kc::Command ps;
  ps.program = std::move(*program);
  // The empty headings keep ps from printing a header line.
  ps.args = {"-A", "-o", "ppid=,comm="};
  ps.capture_err = false;
  ps.capture_limit = 1 << 20;
  auto r = co_await kc::run_command(std::move(ps), std::chrono::seconds(2));
  // A ps that did not finish within the two seconds, or that failed, counts as no children.
  if (!r.finished || !r.finished->status.success()) co_return std::vector<std::string>{};
  co_return child_commands(r.finished->out, static_cast<std::uint32_t>(pid));
}

// The text is taken by value, so the view passed to open_shell_link refers to the coroutine's own
// copy.
varlith::core::Task<varlith::core::Result<std::pair<std::string, std::string>>> open_shell_link_job(pid_t pid,
                                                                                                  std::string text) {
  auto doc = open_shell_link(pid, text);
  if (!doc) co_return varlith::core::fail(doc.error().message());
  co_return std::pair{std::move(doc->path), std::move(doc->text)};
}

}  // namespace varlith::terminal
