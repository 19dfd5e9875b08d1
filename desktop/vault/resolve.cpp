#include "desktop/vault/resolve.hpp"

namespace vault {

namespace {
kelm::wikilinks::Resolver shared_resolver(const Vault& vault) {
  std::vector<kelm::wikilinks::Note> notes;
  notes.reserve(vault.notes.size());
  for (const auto& [path, entry] : vault.notes) notes.push_back({path, entry.aliases});
  return kelm::wikilinks::Resolver(std::move(notes), vault.files);
}
}  // namespace

Resolver::Resolver(const Vault& vault) : shared_(shared_resolver(vault)) {}

std::optional<std::string> Resolver::resolve(const NoteLink& link, std::string_view from) const {
  return shared_.resolve(link.target, from);
}

std::optional<std::string> resolve_link(const Vault& vault, const NoteLink& link, std::string_view from) {
  return Resolver(vault).resolve(link, from);
}

}  // namespace vault
