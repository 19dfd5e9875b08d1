#pragma once
// The kelm home folder that the desktop shares with kelm, the fixed names in
// it, and this desktop's client id.

#include <filesystem>
#include <optional>
#include <string>

namespace varlith::core {

// VARLITH_HOME when set and not empty, else <home>/.varlith, else ./.varlith.
std::filesystem::path varlith_home();
// HOME when set and not empty, else the user database's entry; none when neither.
std::optional<std::filesystem::path> user_home();
std::filesystem::path layouts_path();
// The id in desktop/client-id, or a new one stored there ("d" and nine).
std::string client_id();
// `first` (when not NUL) followed by n characters of [a-z0-9], each uniform,
// from a cryptographically secure generator.
std::string random_id(char first, std::size_t n);
// Whether the program at exe runs from a build tree rather than an install:
// a part `target` followed, one or two parts on, by `debug` or `release`, or
// a CMakeCache.txt in the program's folder or any folder above it.
bool runs_from_build_tree(const std::filesystem::path& exe);
// True for 1 to 16 characters of [a-z0-9].
bool valid_client_id(std::string_view id);

}  // namespace varlith::core
