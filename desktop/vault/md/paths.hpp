#pragma once
// Folder paths typed or received for a place inside a vault: one normal form
// or a refusal as a whole, and the folders that lead to a folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault::md {

std::optional<std::string> sanitize_vault_path(std::string_view path);
// a/b/c gives a, a/b, a/b/c.
std::vector<std::string> folder_prefixes(std::string_view path);

}  // namespace vault::md
