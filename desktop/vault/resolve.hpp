#pragma once
// Which note or file of the vault a link, written in a given note, points at.
// Works on the index only and never touches the disk.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/vault/store.hpp"
#include "kelm/wikilinks/wikilinks.hpp"

namespace vault {

std::optional<std::string> resolve_link(const Vault& vault, const NoteLink& link, std::string_view from);

// resolve_link over lookups built once, for the callers that resolve every
// link of every note (the graph, backlinks, renames). Its answers are
// resolve_link's, and the documents service's for the same vault: both
// resolve through kelm::wikilinks.
class Resolver {
 public:
  explicit Resolver(const Vault& vault);
  // The same lookups over what a change scan found.
  explicit Resolver(const VaultScan& scan);
  std::optional<std::string> resolve(const NoteLink& link, std::string_view from) const;

 private:
  kelm::wikilinks::Resolver shared_;
};

}  // namespace vault
