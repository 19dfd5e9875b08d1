// Writing and saving a loaded document, and the ways out of a conflict.
#include "desktop/app/views/docs/docs_view.hpp"

#include <algorithm>
#include <set>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

using namespace internal;

namespace {

// How long the text rests after an edit before it is saved.
constexpr ui::Millis kAutosaveDelay{1000};

}  // namespace

// ---- writing and saving

namespace {

// The pane's source editor agrees with the document as it stands.
void source_agrees(DocPane& p, const LoadedDoc& d, ui::App& app) {
  p.source_revision = p.source_editor->read(app).revision();
  p.source_edits = d.edits;
}

// The document's text changed: it is edited, and saved once it rests.
void note_edit(DocsView& v, const std::string& id, LoadedDoc& d, Cx& cx) {
  std::uint64_t edits = ++d.edits;
  // A conflict is settled only by its banner's buttons.
  if (!std::holds_alternative<save_state::Conflict>(d.state)) d.state = save_state::Edited{};
  if (v.host.exec) {
    auto wait = [](ui::Executor* exec, ui::App* app, ui::WeakEntity<DocsView> weak, std::string id, std::uint64_t edits) -> ui::Task {
      co_await exec->sleep(kAutosaveDelay);
      weak.update(*app, [&](DocsView& self, Cx& c) {
        auto at = self.list.loaded_docs.find(id);
        if (at == self.list.loaded_docs.end() || at->second.edits != edits ||
            !std::holds_alternative<save_state::Edited>(at->second.state))
          return;
        save_loaded_doc(self, id, false, 0, c);
      });
    };
    std::erase_if(v.tasks, [](const ui::Task& t) { return t.done(); });
    v.tasks.push_back(v.host.exec->spawn(wait(v.host.exec, &cx.app(), cx.weak_entity(), id, edits)));
  }
}

// The other source editors of the document: `edit` brings one that agreed
// with it before the change up to it; any other takes the text whole.
template <class Edit>
void follow_in_source_editors(DocsView& v, const std::string& id, const LoadedDoc& d, std::optional<std::uint64_t> from,
                              std::uint64_t edits_before, Edit edit, Cx& cx) {
  v.source_guard = true;
  for (auto& [pane, p] : v.panes) {
    if (pane == from || p.doc != id || p.mode != DocMode::Source || !p.source_editor) continue;
    p.source_editor->update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) {
      if (p.source_edits == edits_before && p.source_revision == in.revision()) edit(in, icx);
      else in.set_text(std::string_view(d.text), icx);
    });
    source_agrees(p, d, cx.app());
  }
  v.source_guard = false;
}

}  // namespace

void set_document_text(DocsView& v, const std::string& id, std::string_view text, std::optional<std::uint64_t> from,
                       Cx& cx) {
  auto it = v.list.loaded_docs.find(id);
  if (id.starts_with("file:") || it == v.list.loaded_docs.end()) return;
  LoadedDoc& d = it->second;
  // The pane's editor holds this very text (its change's): they agree.
  auto typed_in = from ? v.panes.find(*from) : v.panes.end();
  bool typed = typed_in != v.panes.end() && typed_in->second.source_editor &&
               typed_in->second.source_editor->read(cx.app()).text().data() == text.data();
  if (d.text == text) {
    if (typed) source_agrees(typed_in->second, d, cx.app());
    return;
  }
  // Into the room the text had: a key in a long document makes no new one.
  d.text.assign(text);
  std::uint64_t before = d.edits;
  note_edit(v, id, d, cx);
  if (typed) source_agrees(typed_in->second, d, cx.app());
  follow_in_source_editors(
      v, id, d, from, before,
      [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(std::string_view(d.text), icx); }, cx);
  cx.notify();
}

void splice_document_text(DocsView& v, const std::string& id, const SourceEdit& e, Cx& cx) {
  auto it = v.list.loaded_docs.find(id);
  if (id.starts_with("file:") || it == v.list.loaded_docs.end()) return;
  LoadedDoc& d = it->second;
  if (e.at > d.text.size() || e.removed > d.text.size() - e.at) return;
  // Bytes typed over with the same bytes leave the document as it was: not
  // edited, nothing to save, and no other editor to tell.
  bool same = std::string_view(d.text).substr(e.at, e.removed) == e.inserted;
  std::uint64_t before = d.edits;
  if (!same) {
    d.text.replace(e.at, e.removed, e.inserted);
    note_edit(v, id, d, cx);
  }
  // As of this change: the editor's later ones follow as their own.
  if (auto typed = v.panes.find(e.pane); typed != v.panes.end()) {
    typed->second.source_revision = e.revision;
    typed->second.source_edits = d.edits;
  }
  if (same) return;
  follow_in_source_editors(
      v, id, d, e.pane, before,
      [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.replace_text(e.at, e.removed, e.inserted, icx); },
      cx);
  cx.notify();
}

void save_loaded_doc(DocsView& v, const std::string& id, bool forced, std::uint64_t version, Cx& cx) {
  auto it = v.list.loaded_docs.find(id);
  if (id.starts_with("file:") || it == v.list.loaded_docs.end()) return;
  LoadedDoc& d = it->second;
  if (std::holds_alternative<save_state::Saving>(d.state) || d.save_out) return;
  d.state = save_state::Saving{};
  d.save_out = true;
  std::uint64_t base = forced ? version : d.base_version, edits = d.edits;
  docs_request<core::SaveAnswer>(
      v, cx, [id, text = d.text, base](core::ApiTarget t) { return core::save_doc(std::move(t), id, text, base); },
      [id, edits](DocsView& self, core::SaveAnswer a, Cx& c) {
        auto landed = apply_save_answer(self.list, id, edits, std::move(a));
        if (landed.save_again) save_loaded_doc(self, id, false, 0, c);
        if (landed.redraw) c.notify();
      });
  cx.notify();
}

void overwrite_conflict(DocsView& v, const std::string& id, Cx& cx) {
  auto it = v.list.loaded_docs.find(id);
  if (it == v.list.loaded_docs.end()) return;
  auto* c = std::get_if<save_state::Conflict>(&it->second.state);
  if (!c) return;
  std::uint64_t theirs = c->theirs.version;
  it->second.state = save_state::Edited{};
  save_loaded_doc(v, id, true, theirs, cx);
}

void keep_both_copies(DocsView& v, const std::string& id, Cx& cx) {
  auto it = v.list.loaded_docs.find(id);
  if (it == v.list.loaded_docs.end()) return;
  auto* c = std::get_if<save_state::Conflict>(&it->second.state);
  if (!c) return;
  docs_request<core::Result<DocMeta>>(
      v, cx,
      // The request names the copy "{title} (edited)".
      [id, title = c->theirs.title, text = it->second.text](core::ApiTarget t) {
        return core::add_doc_copy(std::move(t), title, text, id);
      },
      [id](DocsView& self, core::Result<DocMeta> r, Cx& c2) {
        if (!r) {
          self.list.note = "Could not save a copy: " + r.error().chain();
          c2.notify();
          return;
        }
        self.list.note = "Kept both: saved as “" + shown_text(r->title) + "”.";
        take_theirs(self, id, c2);
        reread_doc_list(self, c2);
      });
}

void take_theirs(DocsView& v, const std::string& id, Cx& cx) {
  docs_request<core::Result<Doc>>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc(std::move(t), id); },
      [](DocsView& self, core::Result<Doc> r, Cx& c) {
        if (!r) return;
        auto at = self.list.loaded_docs.find(r->meta.id);
        if (at == self.list.loaded_docs.end()) return;
        LoadedDoc& d = at->second;
        d.text = std::move(r->content);
        d.meta = std::move(r->meta);
        d.base_version = d.meta.version;
        d.state = save_state::Clean{};
        d.edits++;
        std::string id = d.meta.id;
        // The new editor takes the focus its old one had: what the user
        // types next goes on into the document.
        std::set<std::uint64_t> focused;
        ui::AppWindow* window = self.host.window;
        for (auto& [pane, p] : self.panes)
          if (window && p.doc == id && p.source_editor &&
              window->is_focused(p.source_editor->read(c.app()).focus_handle()))
            focused.insert(pane);
        drop_source_editors(self, id);
        for (auto& [pane, p] : self.panes)
          if (p.doc == id) {
            refresh_source_editor(self, pane, c);
            if (focused.contains(pane) && p.source_editor) window->focus(p.source_editor->read(c.app()).focus_handle());
          }
        c.notify();
      });
}

}  // namespace varlith::docs
