#pragma once
// What the list and save answers change in the documents the view holds:
// the list and its folders, and each loaded document's text, version and
// save state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/core/api.hpp"

namespace varlith::docs {

namespace save_state {
struct Clean {};
struct Edited {};
struct Saving {};
struct Saved {};
struct Conflict {
  core::docs::DocMeta theirs;
};
struct Failed {
  std::string text;
};
}  // namespace save_state
using SaveState = std::variant<save_state::Clean, save_state::Edited, save_state::Saving, save_state::Saved,
                               save_state::Conflict, save_state::Failed>;

// As remembered per document: 0 reading, 1 live, 2 source.
enum class DocMode : std::uint8_t { Reading = 0, Live = 1, Source = 2 };

struct RememberedModes {
  std::map<std::string, DocMode> modes;
  // What going back from reading to writing uses.
  std::map<std::string, DocMode> writing;
};
void remember_mode(RememberedModes& r, const std::string& id, DocMode mode);
// No entry opens in reading.
DocMode remembered_mode(const RememberedModes& r, const std::string& id);

struct LoadedDoc {
  core::docs::DocMeta meta;
  std::string text;
  std::optional<core::docs::DocLinks> links;
  SaveState state;
  std::uint64_t base_version = 0;
  // Raised by every edit and every re-read: a save answer compares it.
  std::uint64_t edits = 0;
  // A save is on its way. Edits made meanwhile wait for its answer, which
  // saves them: a second save from the same base would meet the first as
  // a conflict.
  bool save_out = false;
};

struct DocsList {
  std::vector<core::docs::DocMeta> docs;
  std::optional<std::vector<std::string>> folders;
  bool loaded = false;
  std::optional<std::string> note;
  std::map<std::string, LoadedDoc> loaded_docs;
  // List reads are numbered, so a read sent before a change and answered
  // after a later read cannot put back what the change took away.
  std::uint64_t lists_asked = 0, list_applied = 0;
};

// The number the next list read carries.
std::uint64_t next_list_read(DocsList& l);
// False when a later read was applied already and this answer is dropped.
bool apply_list_answer(DocsList& l, std::uint64_t number, core::Result<core::docs::DocList> answer);

struct SaveLanded {
  bool redraw = false;
  // The text changed while the save was on its way: save it again.
  bool save_again = false;
};
SaveLanded apply_save_answer(DocsList& l, const std::string& id, std::uint64_t edits_when_sent, core::SaveAnswer answer);

// The note of a failed folder delete: a bare 409 is a folder with something in it.
std::string delete_folder_note(const core::Error& e);
// The fold keys to add so a made folder shows: it and every folder above it
// that is folded, outermost first.
std::vector<std::string> folds_to_open(std::string_view machine, std::string_view path,
                                       const std::vector<std::string>& open_folders);

}  // namespace varlith::docs
