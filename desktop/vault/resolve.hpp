#pragma once
// Which note or file of the vault a link, written in a given note, points at.
// Works on the index only and never touches the disk.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/vault/store.hpp"

namespace vault {

std::optional<std::string> resolve_link(const Vault& vault, const NoteLink& link, std::string_view from);

// The name and alias passes of resolve_link over lookups built once, for the
// callers that resolve every link of every note (the graph, backlinks,
// renames). It reads the vault it was built from, which must not change
// while it is used; its answers are resolve_link's.
class Resolver {
 public:
  explicit Resolver(const Vault& vault);
  std::optional<std::string> resolve(const NoteLink& link, std::string_view from) const;

 private:
  const Vault& vault_;
  // Lowercased path and every lowercased tail after one of its "/" to the
  // paths that have it: notes first in path order, then files.
  std::unordered_map<std::string, std::vector<const std::string*>> tails_;
  std::unordered_map<std::string, std::vector<const std::string*>> aliases_;
};

}  // namespace vault
