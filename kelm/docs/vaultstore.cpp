// The store kept in step with what the vault API does to the files: where a
// document's note lies, and notes deleted, trashed and moved.
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/docs/store.hpp"
#include "kelm/docs/vault.hpp"

namespace kelm::docs {

namespace {

// The test for the slash keeps sibling names apart: with top "a/b", "a/b/c.md" matches and
// "a/bc.md" does not.
bool atOrBelow(const std::string& p, const std::string& top) {
  return p == top || (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/');
}

}  // namespace

// Layout and folders are copied out under one lock, so they belong to the same moment. None means
// the store has no vault.
std::optional<Store::VaultFacts> Store::vaultFacts() {
  std::lock_guard lk(mu_);
  if (!vault_) return std::nullopt;
  auto* v = static_cast<VaultLayout*>(vault_.get());
  return VaultFacts{v->index().layout, v->dirsCopy()};
}

std::string Store::vaultFile(std::string_view noteIn) {
  std::string note(trim(noteIn));
  std::lock_guard lk(mu_);
  if (!vault_ || note.empty()) return "";
  auto& docs = static_cast<VaultLayout*>(vault_.get())->index().docs;
  // A full id is looked up in the index directly; the listing and the resolver below are needed
  // only for other spellings or an id the index lacks.
  if (ValidID(note))
    if (auto it = docs.find(note); it != docs.end()) return it->second;
  auto all = listLocked();
  auto files = vaultFilesLocked(all);
  Resolver resolve(all, &docs, files ? &*files : nullptr);
  const Meta* m = resolve.find(note, Meta{});
  if (!m) return "";
  // The resolver can find a document that has no place in the index; that gives "", just like an
  // unknown note.
  auto it = docs.find(m->id);
  return it == docs.end() ? "" : it->second;
}

std::optional<std::string> Store::docAt(const std::string& vaultPath) {
  std::lock_guard lk(mu_);
  if (!vault_) return std::nullopt;
  // The index is keyed by id, so finding a document by its path walks all entries.
  for (const auto& [id, p] : static_cast<VaultLayout*>(vault_.get())->index().docs)
    if (p == vaultPath) return id;
  return std::nullopt;
}

void Store::removeBelow(const std::string& vaultPath) {
  std::lock_guard lk(mu_);
  if (!vault_) return;
  // The ids are copied out first, so the walk over the index has ended before the removing calls
  // run.
  std::vector<std::string> ids;
  for (const auto& [id, p] : static_cast<VaultLayout*>(vault_.get())->index().docs)
    if (atOrBelow(p, vaultPath)) ids.push_back(id);
  for (const auto& id : ids) {
    removeTextLocked(id);
    removeRecordLocked(id + ".json");
  }
}

// Unlike removeBelow, this drops the records and index entries without calling removeTextLocked.
void Store::forgetBelow(const std::string& vaultPath) {
  std::lock_guard lk(mu_);
  if (!vault_) return;
  auto* v = static_cast<VaultLayout*>(vault_.get());
  auto& docs = v->index().docs;
  bool changed = false;
  for (auto it = docs.begin(); it != docs.end();) {
    if (!atOrBelow(it->second, vaultPath)) {
      ++it;
      continue;
    }
    // The record's name is built from the key, so this comes before the erase that destroys it.
    removeRecordLocked(it->first + ".json");
    it = docs.erase(it);
    changed = true;
  }
  if (changed) (void)v->index().save(v->root());
}

void Store::moved(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  if (!vault_) return;
  auto* v = static_cast<VaultLayout*>(vault_.get());
  VaultIndex& idx = v->index();
  bool changed = false;
  for (auto& [id, p] : idx.docs) {
    if (!atOrBelow(p, from)) continue;
    // Moving "a" to "b" turns "a/x.md" into "b/x.md"; an entry equal to from becomes exactly to.
    p = to + p.substr(from.size());
    idx.handed(dir_name(p), base_name(p));
    changed = true;
  }
  if (changed) (void)idx.save(v->root());
}

}  // namespace kelm::docs
