// The panes column: the split tree, a document opened in a pane, and links followed from it.
#include "desktop/app/views/docs/docs_view.hpp"

#include <algorithm>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/vault/md/front_matter.hpp"

namespace varlith::docs {

using namespace internal;

namespace internal {

// The pane keeps its document and mode. The next refresh_source_editor finds no editor and builds
// one with a new subscription.
void drop_source_editors(DocsView& v, const std::string& id) {
  for (auto& [_, p] : v.panes)
    if (p.doc == id) {
      p.source_editor.reset();
      p.source_sub = {};
    }
}

// Folds and scroll position belong to the document shown before. The scroll handle comes from the
// new rows, so the two must be replaced together or a jump would move rows no longer drawn.
void fresh_pane_view(DocPane& p) {
  p.toggled_callouts.clear();
  p.reading_rows = std::make_shared<KeyedRows>(60);
  p.reading_scroll = p.reading_rows->handle();
}

// Brings a pane's source editor in line with its document, making the editor on first need. It
// does nothing unless the pane is in source mode and its document is loaded. On return
// source_revision and source_edits mark the point where editor and document hold the same text,
// and the change handler measures later edits from there.
void refresh_source_editor(DocsView& v, std::uint64_t pane, Cx& cx) {
  auto it = v.panes.find(pane);
  if (it == v.panes.end() || it->second.mode != DocMode::Source || !it->second.doc) return;
  auto found = v.list.loaded_docs.find(*it->second.doc);
  if (found == v.list.loaded_docs.end()) return;
  const LoadedDoc* doc = &found->second;
  DocPane& p = it->second;
  // Typed into, the document takes room past its text now, as its editors
  // do: a key into megabytes then moves none of them to new room.
  if (std::string& text = found->second.text; text.capacity() < text.size() + text.size() / 16)
    text.reserve(text.size() + text.size() / 8);
  if (!p.source_editor) {
    p.source_editor = cx.app().create<kit::TextInput>(cx.app(), kit::TextInputOptions{.multi_line = true,
                                                                                      .min_rows = 10,
                                                                                      .max_rows = 100000,
                                                                                      .fill = true});
    // Holds the pane's number and not a reference, since the pane may be closed or show another
    // document by the time a change arrives.
    p.source_sub = cx.subscribe<kit::TextInput, ev::Change>(
        *p.source_editor, [pane](DocsView& self, const ev::Change& c, Cx& cx) {
          if (self.source_guard) return;
          auto at = self.panes.find(pane);
          if (at == self.panes.end() || !at->second.doc || !at->second.source_editor) return;
          DocPane& p = at->second;
          // Changes reach the view after the fact: the view's own setting
          // of the text comes back when the document has it already.
          if (c.revision <= p.source_revision) return;
          std::string id = *p.doc;
          const LoadedDoc* d = loaded_doc(self, id);
          if (!d) return;
          // The change one past where editor and document agreed: a key
          // costs its edit, not the document's length.
          if (c.revision == p.source_revision + 1 && d->edits == p.source_edits &&
              c.text.size() - c.inserted + c.removed == d->text.size()) {
            // The size test above takes the edit back: from a text of 100, removing 3 and
            // inserting 5 gives 102, and 102 - 5 + 3 is 100 again. The edit counter catches a
            // change from elsewhere that happens to leave the same length.
            splice_document_text(
                self, id, {pane, c.revision, c.at, c.removed, std::string_view(c.text).substr(c.at, c.inserted)}, cx);
            return;
          }
          // Else the text whole, from the latest change: one the editor has
          // moved on from is stale (a later one follows).
          if (c.revision != p.source_editor->read(cx.app()).revision()) return;
          set_document_text(self, id, c.text, pane, cx);
        });
  }
  // With equal texts just the marks move. Setting the text anyway would be needless work and would
  // touch the caret.
  if (p.source_editor->read(cx.app()).text() == doc->text) {
    p.source_revision = p.source_editor->read(cx.app()).revision();
    p.source_edits = doc->edits;
  } else {
    // Covers a change event raised while the text is being set; one delivered later is caught by
    // its revision.
    v.source_guard = true;
    // A new editor starts at the document's start and one brought up to
    // another pane's edit keeps its caret: either is laid out from what is
    // in view, where the text's end would have every row before it made.
    bool fresh = p.source_editor->read(cx.app()).text().empty();
    p.source_editor->update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) {
      std::size_t caret = fresh ? 0 : in.caret();
      in.set_text(std::string_view(doc->text), icx);
      in.set_caret(caret, icx);
      // Undone, the loading would empty the document (and autosave would
      // save it so).
      if (fresh) in.forget_history();
    });
    // Read after the update, so the revision made by set_text counts as already agreed and its
    // late event is dropped.
    p.source_revision = p.source_editor->read(cx.app()).revision();
    p.source_edits = doc->edits;
    v.source_guard = false;
  }
}

}  // namespace internal

// ---- panes

std::uint64_t split_doc_pane(DocsView& v, std::uint64_t pane, SplitDirection d, Cx& cx) {
  // Two numbers are taken at a time: with next_id at 5 the new pane is 5, 6 goes to the tree along
  // with it, and the next split starts at 7. They are used up even when the split is refused.
  std::uint64_t n = v.next_id;
  v.next_id += 2;
  std::optional<std::string> doc;
  DocMode mode = DocMode::Reading;
  if (auto it = v.panes.find(pane); it != v.panes.end()) {
    doc = it->second.doc;
    mode = it->second.mode;
  }
  // On refusal the old pane's number comes back, so a caller can open a document in the result
  // either way.
  if (!split_pane_leaf(v.tree, pane, static_cast<std::uint8_t>(d), n, n + 1)) return pane;
  DocPane fresh;
  fresh.doc = std::move(doc);
  fresh.mode = mode;
  v.panes.insert_or_assign(n, std::move(fresh));
  v.focused = n;
  refresh_source_editor(v, n, cx);
  cx.notify();
  return n;
}

void close_doc_pane(DocsView& v, std::uint64_t pane, Cx& cx) {
  // Committed while the pane still exists, as the edit names it by number.
  if (v.block_edit && v.block_edit->pane == pane) commit_block_edit(v, cx);
  if (!remove_pane_leaf(v.tree, pane)) return;
  v.panes.erase(pane);
  // Focus falls to the first pane of the tree, so a leaf must remain after the removal.
  if (v.focused == pane) v.focused = doc_pane_ids(v.tree).front();
  cx.notify();
}

void focus_doc_pane(DocsView& v, std::uint64_t pane, Cx& cx) {
  if (v.focused == pane) return;
  v.focused = pane;
  cx.notify();
}

namespace {
// Walks depth first. A node that is not a leaf must have both children, as they are followed
// without a check.
const DocPaneTree* find_split(const DocPaneTree& t, std::uint64_t id) {
  if (t.leaf) return nullptr;
  if (t.id == id) return &t;
  if (auto* f = find_split(*t.first, id)) return f;
  return find_split(*t.second, id);
}
}  // namespace

void drag_divider_to(DocsView& v, ui::Point at, Cx& cx) {
  if (!v.divider_drag) return;
  auto cell = v.split_bounds.find(*v.divider_drag);
  if (cell == v.split_bounds.end()) return;
  // The cell's bounds are those of the whole split, so the ratio is the share before the divider:
  // in a cell at x 100 and 400 wide, a pointer at 200 gives 0.25. The floor of 1 keeps a collapsed
  // cell from dividing by zero. A pointer outside the cell gives a ratio below 0 or above 1.
  const ui::Rect& b = *cell->second;
  const DocPaneTree* split = find_split(v.tree, *v.divider_drag);
  float ratio = split && split->orientation == static_cast<std::uint8_t>(SplitDirection::Down)
                    ? (at.y - b.y) / std::max(b.h, 1.f)
                    : (at.x - b.x) / std::max(b.w, 1.f);
  if (set_split_ratio(v.tree, *v.divider_drag, ratio)) cx.notify();
}

void end_divider_drag(DocsView& v, Cx& cx) {
  if (!v.divider_drag) return;
  v.divider_drag.reset();
  cx.notify();
}

// Headings are compared trimmed and in lower case, and the first of several equal ones wins. A
// heading that is not found leaves the scroll where it was.
void scroll_pane_to_heading(DocsView& v, std::uint64_t pane, std::string_view heading) {
  auto it = v.panes.find(pane);
  if (it == v.panes.end() || !it->second.doc) return;
  auto note = parsed_note_of(v, *it->second.doc);
  if (!note) return;
  auto key = [](std::string_view s) { return core::records::lowercase_full(core::trim_unicode_space(s)); };
  std::string wanted = key(heading);
  for (auto& entry : note->outline)
    if (key(entry.text) == wanted) {
      // Front matter takes a row ahead of the blocks, so block 4 is then row 5.
      it->second.reading_scroll.scroll_to_item(entry.block_index + (note->front_matter.empty() ? 0 : 1),
                                               ui::ScrollStrategy::top);
      return;
    }
}

void open_doc_in_pane(DocsView& v, std::uint64_t pane, const std::string& id, std::optional<std::string> heading,
                      Cx& cx) {
  // Must come before the pane takes its new document, while the edit's own pane still shows the
  // text it belongs to.
  commit_block_edit(v, cx);
  v.focused = pane;
  DocMode mode = remembered_mode(v.modes, id);
  if (auto it = v.panes.find(pane); it != v.panes.end()) {
    it->second.doc = id;
    it->second.mode = mode;
    // Done before any jump to a heading, since it replaces the scroll handle the jump uses.
    fresh_pane_view(it->second);
  }
  if (loaded_doc(v, id)) {
    refresh_source_editor(v, pane, cx);
    if (heading) scroll_pane_to_heading(v, pane, *heading);
    load_doc_links(v, id, cx);
    cx.notify();
    return;
  }
  // The pane already names the document while the request runs. The answer step copies what it
  // needs and looks the pane up again, so a pane closed in the meantime is passed over.
  docs_request<core::Result<Doc>>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc(std::move(t), id); },
      [id, pane, heading](DocsView& self, core::Result<Doc> r, Cx& c) {
        if (!r) {
          self.list.note = "Could not open it: " + r.error().chain();
          c.notify();
          return;
        }
        keep_fetched_doc(self, std::move(*r));
        refresh_source_editor(self, pane, c);
        if (heading) scroll_pane_to_heading(self, pane, *heading);
        load_doc_links(self, id, c);
        c.notify();
      });
  cx.notify();
}

void open_from_row(DocsView& v, std::uint64_t pane, const std::string& id, bool new_pane, Cx& cx) {
  if (new_pane) pane = split_doc_pane(v, pane, SplitDirection::Right, cx);
  open_doc_in_pane(v, pane, id, std::nullopt, cx);
}

void open_doc_in_view(DocsView& v, const std::string& id, Cx& cx) { open_doc_in_pane(v, v.focused, id, std::nullopt, cx); }

// Folds ASCII letters only, so accented letters must match exactly. The size test comes first
// because std::equal reads as many bytes of the target as the title has. With duplicate titles the
// first in the list wins.
const DocMeta* title_match(const std::vector<DocMeta>& docs, std::string_view target) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
  for (auto& d : docs)
    if (d.title.size() == target.size() &&
        std::equal(d.title.begin(), d.title.end(), target.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return &d;
  return nullptr;
}

// Tries the cheapest answer first: a heading in the same pane, then the links already read for the
// source document, then a request or a title match, depending on the level.
void follow_doc_link(DocsView& v, std::uint64_t pane, const std::string& from, const core::docs::DocLink& link,
                     bool new_pane, Cx& cx) {
  const std::string& t = link.target;
  const std::string& h = link.heading;
  // Returns before the split, so a link within the document never opens a second pane.
  if (t.empty()) {
    if (!h.empty()) scroll_pane_to_heading(v, pane, h);
    return;
  }
  if (new_pane) pane = split_doc_pane(v, pane, SplitDirection::Right, cx);
  std::optional<std::string> heading = h.empty() ? std::nullopt : std::optional(h);
  // The links the agent read for the document name where each one goes.
  if (const LoadedDoc* f = loaded_doc(v, from); f && f->links)
    for (auto& l : f->links->links)
      if (l.target == t && l.heading == h && l.to) return open_doc_in_pane(v, pane, l.to->id, heading, cx);
  if (v.level > 2) {
    // Target and heading go as one string, such as Plan#Goals.
    std::string asked = h.empty() ? t : t + "#" + h;
    std::optional<std::string> from_id = from.empty() ? std::nullopt : std::optional(from);
    single_request<core::Result<std::optional<DocMeta>>>(
        v, cx, [asked, from_id](core::ApiTarget at) { return core::resolve_doc_remote(std::move(at), asked, from_id); },
        [pane, heading, from, t](DocsView& self, core::Result<std::optional<DocMeta>> r, Cx& c) {
          if (!r) {
            self.list.note = "Could not follow the link: " + r.error().chain();
            c.notify();
          } else if (*r) {
            open_doc_in_pane(self, pane, (*r)->id, heading, c);
          } else {
            // The request worked but named no document, which is the case where writing one is
            // offered.
            ask_to_write(self, pane, from, t, c);
          }
        });
    return;
  }
  // Without a match the click has no further effect, though a pane split for it above stays.
  if (const DocMeta* d = title_match(v.list.docs, t)) open_doc_in_pane(v, pane, d->id, heading, cx);
}

// a/b/New gives New in a/b; a bare New goes into the folder of the document holding the link.
std::pair<std::string, std::string> missing_target_parts(std::string_view target, std::string_view from_folder) {
  auto cut = target.rfind('/');
  if (cut != std::string_view::npos) return {std::string(target.substr(cut + 1)), std::string(target.substr(0, cut))};
  return {std::string(target), std::string(from_folder)};
}

void ask_to_write(DocsView& v, std::uint64_t pane, const std::string& from, const std::string& target, Cx& cx) {
  const LoadedDoc* f = loaded_doc(v, from);
  auto [name, folder] = missing_target_parts(target, f ? std::string_view(f->meta.folder) : std::string_view());
  if (!v.host.window || !v.host.exec) return;
  auto answer = ui::prompt(*v.host.window, *v.host.exec, ui::PromptLevel::info, "No document “" + name + "”",
                           "Write it now?", {"Write it", "Cancel"});
  ui::App* app = &cx.app();
  auto weak = cx.weak_entity();
  // The lambda captures nothing on purpose: captures live in the lambda object, which is gone
  // while the coroutine waits, but parameters are copied into the coroutine's own frame.
  auto wait = [](ui::Receiver<int> rx, ui::App* app, ui::WeakEntity<DocsView> weak, std::uint64_t pane, std::string name,
                 std::string folder) -> ui::Task {
    auto chosen = co_await rx;
    // 0 is the first button, Write it. Cancel and a prompt closed without an answer both end here.
    if (!chosen || *chosen != 0) co_return;
    weak.update(*app, [&](DocsView& self, Cx& c) { create_new_doc(self, pane, name, folder, c); });
  };
  v.tasks.push_back(v.host.exec->spawn(wait(std::move(answer), app, weak, pane, std::move(name), std::move(folder))));
}

}  // namespace varlith::docs
