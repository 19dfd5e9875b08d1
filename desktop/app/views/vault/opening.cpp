// Opening notes in tabs, closing tabs, stepping a tab's history,
// following links (a missing note is made, a file that is no note goes to
// the opener) and jumping to a heading.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/names.hpp"
#include "desktop/vault/resolve.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace fs = std::filesystem;

namespace {

// The case of the ending is ignored, so "Plan.MD" counts as a note too. The length is tested first
// because size() - 3 would wrap round on a shorter path and substr would throw.
bool is_note_path(std::string_view p) {
  return p.size() >= 3 && vault::md::text::lower(p.substr(p.size() - 3)) == ".md";
}

// A file:// URL of an absolute path, every byte but the unreserved ones
// and "/" percent-encoded.
std::string file_url(const fs::path& p) {
  std::string out = "file://";
  // Bytes are read as unsigned, so one above 127 is written as two hex digits instead of a
  // sign-extended value: the two UTF-8 bytes of "é" become %C3%A9, and a space becomes %20.
  for (unsigned char c : p.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// A path is open in at most one tab through here: a tab that already has it is made active, even
// when new_tab is set, and its text is not read again. Otherwise the note is read before any tab
// is touched, so a failed read leaves the tabs as they were.
void open_note(VaultView& v, std::string_view path, bool new_tab, Cx& cx) {
  for (std::size_t i = 0; i < v.tabs.size(); i++)
    if (v.tabs[i].path == path) {
      v.active_index = i;
      cx.notify();
      return;
    }
  NoteTab tab;
  tab.path = std::string(path);
  if (path != kGraphPath) {
    if (!v.vault) return;
    auto r = vault::read_note(*v.vault, path);
    if (!r) {
      tell(v, chain(r.error()));
      cx.notify();
      return;
    }
    tab.text = std::move(r->text);
    tab.file_time = r->modified;
  }
  NoteTab* active = v.active_tab();
  // The active tab is reused only when replacing it loses nothing: a graph or a tab with unsaved
  // edits stays, and the note gets a tab of its own.
  if (!new_tab && active && !active->is_graph() && !active->dirty) {
    // The old history and path must be taken before the assignment below overwrites the tab. A tab
    // on C with back [A, B] that opens D ends with back [A, B, C]; its forward list is not carried
    // over.
    tab.back = std::move(active->back);
    tab.back.push_back(active->path);
    *active = std::move(tab);
  } else {
    v.tabs.push_back(std::move(tab));
    v.active_index = v.tabs.size() - 1;
  }
  // Each folder above the note is unfolded in the tree: "a/b/c.md" adds "a" and then "a/b".
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
    v.expanded_folders.insert(std::string(path.substr(0, at)));
  cx.notify();
}

void close_tab_index(VaultView& v, std::size_t index, Cx& cx) {
  if (index >= v.tabs.size()) return;
  NoteTab& t = v.tabs[index];
  if (!t.is_graph() && t.dirty && !t.conflict) save_tab_text(v, t.path, cx);
  // Still dirty here means the save did not go through. A tab in conflict skipped the save, so its
  // edits go to keep_unsaved as well.
  if (!t.is_graph() && (t.dirty || t.conflict)) {
    auto kept = keep_unsaved(v, t);
    if (!kept) {
      // Nowhere to put the edits: the tab stays.
      tell(v, fmt::format("Could not save {}: {}", t.path, chain(kept.error())));
      cx.notify();
      return;
    }
    vault_changed(v, cx);
    tell(v, fmt::format("Your edits to “{}” are in “{}”.", title_of(t.path), *kept));
  }
  v.tabs.erase(v.tabs.begin() + std::ptrdiff_t(index));
  // Keeps the same tab active when one before it goes: with four tabs and index 2 active, closing
  // 0 makes it 1. Closing the active tab leaves the index to the tab that moves into its place, or
  // to the new last one.
  if (v.active_index >= v.tabs.size()) v.active_index = v.tabs.empty() ? 0 : v.tabs.size() - 1;
  else if (index < v.active_index) v.active_index--;
  cx.notify();
}

void step_tab_history(VaultView& v, Direction d, Cx& cx) {
  NoteTab* t = v.active_tab();
  if (!t) return;
  // Tested before the save, so a step with nowhere to go does not write the note.
  auto& from = d == Direction::Back ? t->back : t->forward;
  if (from.empty()) return;
  // Edits waiting for their save go first; a tab that cannot be saved stays.
  if (t->dirty) {
    save_tab_text(v, std::string(t->path), cx);
    // Looked up again, and the lists bound again below, because pointers and references into
    // v.tabs would dangle if the save moved its elements.
    t = v.active_tab();
    if (t->dirty) return;
  }
  auto& list = d == Direction::Back ? t->back : t->forward;
  auto& other = d == Direction::Back ? t->forward : t->back;
  // The entry leaves the list before its note is read, so one that cannot be read is dropped and
  // the tab stays on its note. From C with back [A, B], a step back shows B and leaves back [A]
  // and forward [C].
  std::string path = std::move(list.back());
  list.pop_back();
  if (!v.vault) return;
  auto r = vault::read_note(*v.vault, path);
  if (!r) return;
  other.push_back(t->path);
  t->path = std::move(path);
  t->text = std::move(r->text);
  t->file_time = r->modified;
  // The editor and the reader state belong to the note just left. Folds may stay in the tab, since
  // their keys begin with the note's path.
  t->editor.reset();
  t->editor_subs.clear();
  t->dirty = t->conflict = false;
  t->reader = std::make_shared<ReaderState>();
  cx.notify();
}

// The first heading whose text matches wins, without regard to case or outer spaces; with no match
// nothing changes. It does not ask for a redraw, so the caller must notify.
void jump_to_heading(VaultView& v, std::string_view heading) {
  NoteTab* t = v.active_tab();
  if (!t) return;
  ReaderState& r = reader_of(*t);
  std::string key = vault::md::text::lower(vault::md::text::trim(heading));
  for (std::size_t i = 0; i < r.blocks.size(); i++) {
    auto* h = std::get_if<vault::md::NoteBlock::Heading>(&r.blocks[i].v);
    if (!h || h->lower_text != key) continue;
    t->editing = false;
    ui::ScrollHandle to = r.rows->handle();
    // Front matter takes the first row of the list and pushes the blocks down by one: block 4 is
    // then row 5.
    to.scroll_to_item(i + (r.front_matter.empty() ? 0 : 1), ui::ScrollStrategy::top);
    return;
  }
}

void follow_link(VaultView& v, std::string_view from, const vault::md::WikiTarget& target, bool new_tab, Cx& cx) {
  if (!v.vault) return;
  vault::NoteLink link;
  link.target = target.target;
  link.heading = target.heading;
  link.alias = target.alias;
  auto resolved = vault::resolve_link(*v.vault, link, from);
  if (!resolved) {
    // Only the part after the last slash names the new note: a link to "ideas/Trip" makes "Trip".
    auto slash = target.target.rfind('/');
    std::string title = slash == std::string::npos ? target.target : target.target.substr(slash + 1);
    auto made = vault::create_note(*v.vault, "", title, "");
    if (!made) {
      tell(v, chain(made.error()));
      cx.notify();
      return;
    }
    vault_changed(v, cx);
    open_note(v, *made, new_tab, cx);
    return;
  }
  if (is_note_path(*resolved)) {
    open_note(v, *resolved, new_tab, cx);
    if (!target.heading.empty()) jump_to_heading(v, target.heading);
    cx.notify();
    return;
  }
  // Any other file goes to the default handler, which never runs a program.
  if (auto refused = v.open_file(file_url(v.vault->root / fs::path(*resolved)))) {
    tell(v, *refused);
    cx.notify();
  }
}

// A title being edited is dropped, not committed. Focus goes back to the view because the input
// that held it may be gone.
void dismiss_overlays(VaultView& v, Cx& cx) {
  v.switcher_input.reset();
  v.switcher_subs.clear();
  v.title_edit.reset();
  focus(v, v.focus_handle);
  cx.notify();
}
}  // namespace varlith::vault_view
