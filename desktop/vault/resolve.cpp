/*
 * Turns a vault's index, or the result of a change scan, into the note list that kelm::wikilinks
 * resolves against. Both constructors of Resolver go through a shared_resolver overload, and
 * resolve then asks the lookups built there. resolve_link builds them anew for a single link.
 */
#include "desktop/vault/resolve.hpp"

namespace vault {

namespace {
kelm::wikilinks::Resolver shared_resolver(const Vault& vault) {
  std::vector<kelm::wikilinks::Note> notes;
  notes.reserve(vault.notes.size());
  for (const auto& [path, entry] : vault.notes) notes.push_back({path, entry.aliases, entry.title});
  return kelm::wikilinks::Resolver(std::move(notes), vault.files);
}
kelm::wikilinks::Resolver shared_resolver(const VaultScan& scan) {
  std::vector<kelm::wikilinks::Note> notes;
  notes.reserve(scan.notes.size());
  // A scanned note may have no entry. It is then listed by its path alone, with no aliases and an
  // empty title.
  for (const auto& [path, note] : scan.notes)
    notes.push_back({path, note.entry ? note.entry->aliases : std::vector<std::string>{},
                     note.entry ? note.entry->title : std::string()});
  return kelm::wikilinks::Resolver(std::move(notes), scan.files);
}
}  // namespace

Resolver::Resolver(const Vault& vault) : shared_(shared_resolver(vault)) {}
Resolver::Resolver(const VaultScan& scan) : shared_(shared_resolver(scan)) {}

std::optional<std::string> Resolver::resolve(const NoteLink& link, std::string_view from) const {
  return shared_.resolve(link.target, from);
}

std::optional<std::string> resolve_link(const Vault& vault, const NoteLink& link, std::string_view from) {
  return Resolver(vault).resolve(link, from);
}

}  // namespace vault
