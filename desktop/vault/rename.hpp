#pragma once
// Moving a note (or any file of the vault) and rewriting the wiki and
// Markdown links that pointed at it.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/store.hpp"

namespace vault {

class LinkIndex;

// The paths of the notes whose links were rewritten and saved, in path order.
// With the vault's link index, only the links of the notes it says may lead
// to the note are resolved.
Result<std::vector<std::string>> rename_note(Vault& vault, std::string_view old_path, std::string_view new_path,
                                             const LinkIndex* links = nullptr);

}  // namespace vault
