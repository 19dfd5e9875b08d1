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

#include "fmt/format.h"
#include "kelm/base/utf8.hpp"

namespace varlith::terminal {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = kelm::utf8_step(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string shell_tab_title(std::string_view terminal_title, const char* shell_env) {
  if (!terminal_title.empty()) return std::string(terminal_title);
  if (shell_env) {
    std::string_view s(shell_env);
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (!last.empty() && valid_utf8(s)) return std::string(last);
  }
  return "shell";
}

std::optional<std::string> shell_folder(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::vector<std::string> child_commands(std::string_view out, std::uint32_t shell_pid) {
  std::vector<std::string> names;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto sp = line.find_first_of(" \t");
    std::string_view id = line.substr(0, sp);
    if (!id.empty() && id[0] == '+') id.remove_prefix(1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size() || v != shell_pid) continue;
    if (sp == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(sp));
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::variant<std::string, PathRefusal> resolve_link_path(std::string_view text, bool this_machine,
                                                         std::optional<std::string> folder,
                                                         std::optional<std::string> home) {
  if (!this_machine) return PathRefusal{PathRefusal::other_machine};
  auto r = links::resolve_link_path(text, folder, home);
  if (auto* why = std::get_if<links::PathRefusal>(&r))
    return PathRefusal{*why == links::PathRefusal::no_home ? PathRefusal::no_home : PathRefusal::no_folder};
  return std::get<std::string>(std::move(r));
}

std::string display_tilde_path(const std::string& path, const std::optional<std::string>& home) {
  if (home && !home->empty()) {
    if (path == *home) return "~";
    std::string prefix = home->back() == '/' ? *home : *home + "/";
    if (path.starts_with(prefix)) return "~/" + path.substr(prefix.size());
  }
  return path;
}

kelm::Result<OpenedDocument> read_document_file(const std::string& path, const std::optional<std::string>& home) {
  const std::string shown = display_tilde_path(path, home);
  auto refuse = [&](std::string_view why) { return kelm::fail(fmt::format("{}: {}", shown, why)); };
  if (!is_markdown_path(fs::path(path).filename().string())) return refuse("not a Markdown file");
  // One descriptor for the check and the read: a FIFO does not block the
  // open, and a file swapped in after the check is never the one read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse("no such file");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse("no such file");
  auto checked = links::check_document_size(S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size));
  if (auto* why = std::get_if<std::string>(&checked)) return refuse(*why);
  std::string text;
  text.resize(kDocumentLimit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("not text");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kDocumentLimit) return refuse("over the 1 MB a document holds");
  text.resize(got);
  if (!valid_utf8(text)) return refuse("not text");
  return OpenedDocument{path, std::move(text)};
}

std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

kelm::Result<OpenedDocument> open_shell_link(pid_t pid, std::string_view text) {
  auto home = home_folder();
  std::optional<std::string> folder;
  if (!(text.starts_with("/") || text.starts_with("~/"))) folder = shell_folder(pid);
  auto resolved = resolve_link_path(text, true, folder, home);
  if (auto* r = std::get_if<PathRefusal>(&resolved))
    return kelm::fail(r->kind == PathRefusal::no_home     ? "no home folder"
                      : r->kind == PathRefusal::no_folder ? "the shell's folder is not known"
                                                          : "a file on another machine");
  return read_document_file(std::get<std::string>(resolved), home);
}

}  // namespace varlith::terminal
