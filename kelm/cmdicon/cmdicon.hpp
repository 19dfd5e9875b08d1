#pragma once
// The icon and short name of what runs in a pane, from its command line. The
// icon tables are carried inside the program and parsed on first use, so that
// commands which never draw an icon never pay for them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::cmdicon {

// An icon id (such as "claude" or "generic-shell") and the display name.
struct Resolved {
  std::string icon;
  std::string name;
  bool operator==(const Resolved&) const = default;
};

// Yields the argument list of a pane's foreground program.
using ArgsFunc = std::function<std::vector<std::string>()>;

// The icon and name for a pane. A known agent kind wins; otherwise the command
// as the multiplexer reports it decides. args, when given, is called at most
// once and only when the command is a wrapper (npx, sudo, python3.12, ...), to
// look through it to the program it runs. An empty or blank command gives an
// empty icon and name.
Resolved Resolve(std::string_view agent_kind, std::string_view command, const ArgsFunc& args = nullptr);

// The SVG document (one line and a newline) of an icon; none for an unknown or
// malformed id.
std::optional<std::string> SVG(std::string_view id);

// The argument list of the foreground program of a terminal such as
// "/dev/pts/3"; empty when unknown. Answers are kept for 3 s per terminal.
std::vector<std::string> ForegroundArgs(std::string_view tty);

// A command reduced to its lower-case base name: "/usr/bin/Python3" gives
// "python3", "-zsh" gives "zsh", "C:\\Node.EXE" gives "node".
std::string Normalize(std::string_view command);

// Whether the command is a program that runs another one.
bool IsWrapper(std::string_view command);

namespace internal {
// The embedded icon document and path document, as JSON text.
std::string_view icons_document();
std::string_view paths_document();
// The program a wrapper's argument list runs (argv[0] is the wrapper); empty
// when none is recognised.
std::string target(const std::vector<std::string>& argv);
// The foreground program's arguments from the lines of
// `ps -o pid=,pgid=,tpgid=,args=`.
std::vector<std::string> foreground(std::string_view ps_output);
}  // namespace internal

}  // namespace kelm::cmdicon
