/*
 * Folds the answers of list reads and saves into the documents a view holds, and remembers the
 * mode of each document. A list read takes a number when it is asked, and the answer hands it back
 * so that a late one can be dropped. A save answer finds its document by id and is compared with
 * the edit count taken at sending. List answers leave the text, version and save state of loaded
 * documents alone; only save answers move the last two.
 */
#include "desktop/app/views/docs/answers.hpp"

#include "desktop/app/views/docs/tree.hpp"
#include "desktop/vault/md/paths.hpp"

namespace varlith::docs {

void remember_mode(RememberedModes& r, const std::string& id, DocMode mode) {
  r.modes[id] = mode;
  if (mode != DocMode::Reading) r.writing[id] = mode;
}

DocMode remembered_mode(const RememberedModes& r, const std::string& id) {
  auto it = r.modes.find(id);
  return it == r.modes.end() ? DocMode::Reading : it->second;
}

std::uint64_t next_list_read(DocsList& l) { return ++l.lists_asked; }

bool apply_list_answer(DocsList& l, std::uint64_t number, core::Result<core::docs::DocList> answer) {
  l.loaded = true;
  if (number < l.list_applied) return false;
  // Set before the error check, so a failed read counts as well: once read 2 has failed, a late
  // success of read 1 is dropped.
  l.list_applied = number;
  if (!answer) {
    l.note = answer.error().status == std::optional<std::uint16_t>(404)
                 ? "This machine's kelm has no documents (it predates kelm doc). `kelm upgrade` there adds them."
                 : "Could not read the documents: " + answer.error().chain();
    return true;
  }
  l.docs = std::move(answer->docs);
  l.folders = std::move(answer->folders);
  // Only the names and places: an unsaved edit keeps its text and version.
  for (auto& d : l.docs) {
    auto it = l.loaded_docs.find(d.id);
    if (it == l.loaded_docs.end()) continue;
    it->second.meta.title = d.title;
    it->second.meta.folder = d.folder;
    it->second.meta.path = d.path;
  }
  return true;
}

SaveLanded apply_save_answer(DocsList& l, const std::string& id, std::uint64_t edits_when_sent, core::SaveAnswer answer) {
  auto it = l.loaded_docs.find(id);
  if (it == l.loaded_docs.end()) return {};
  LoadedDoc& doc = it->second;
  // Every kind of answer ends the save, a failure or conflict included.
  doc.save_out = false;
  if (auto* f = std::get_if<core::SaveFailed>(&answer)) {
    doc.state = save_state::Failed{f->error.chain()};
    return {true, false};
  }
  if (auto* c = std::get_if<core::SaveConflict>(&answer)) {
    doc.state = save_state::Conflict{std::move(c->theirs)};
    return {true, false};
  }
  auto& saved = std::get<core::SaveSaved>(answer).meta;
  // The place is copied into the answer first, because the whole meta is replaced next.
  saved.folder = doc.meta.folder;
  saved.path = doc.meta.path;
  doc.meta = std::move(saved);
  // Moves up even when newer edits wait, so the save that follows builds on the version just
  // stored.
  doc.base_version = doc.meta.version;
  if (doc.edits == edits_when_sent) {
    doc.state = save_state::Saved{};
    return {true, false};
  }
  doc.state = save_state::Edited{};
  return {true, true};
}

std::string delete_folder_note(const core::Error& e) {
  if (e.status == std::optional<std::uint16_t>(409) && !e.cause)
    return "Only an empty folder can be deleted: move what is in it first.";
  return "Could not delete the folder: " + e.chain();
}

std::vector<std::string> folds_to_open(std::string_view machine, std::string_view path,
                                       const std::vector<std::string>& open_folders) {
  std::vector<std::string> keys;
  for (auto& p : vault::md::folder_prefixes(path))
    if (!doc_folder_open(open_folders, machine, p)) keys.push_back(doc_fold_key(machine, p));
  return keys;
}

}  // namespace varlith::docs
