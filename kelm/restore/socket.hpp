#pragma once
// Where a tmux socket lies, compared in canonical form (links resolved as far
// as the path exists), so two spellings of one server compare equal.

#include <string>
#include <string_view>

namespace kelm::restore {

// The path cleaned, its longest existing leading part with links resolved and
// the rest appended unchanged; "" gives ".".
std::string canonical(std::string_view path);
// The socket of the named server: <folder>/tmux-<uid>/<name>, the folder being
// the setting when it names an existing folder and /tmp otherwise; canonical.
std::string socketIn(std::string_view tmpdir, std::string_view name);

// The names other packages call.
inline std::string Canonical(std::string_view path) { return canonical(path); }
inline std::string SocketFor(std::string_view tmpdir, std::string_view name) { return socketIn(tmpdir, name); }

}  // namespace kelm::restore
