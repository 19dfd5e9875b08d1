// The naming field of the list: a new folder, a folder or a document renamed.
#include "desktop/app/views/docs/docs_view.hpp"

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

using namespace internal;

// The subscriptions are kept in the field itself, so they go when v.naming is reset or replaced.
void open_naming_field(DocsView& v, NamingKind kind, std::string text, std::string initial, Cx& cx) {
  NamingField f;
  f.kind = kind;
  f.text = std::move(text);
  f.input = cx.app().create<kit::TextInput>(cx.app(), kit::TextInputOptions{});
  f.input.update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(initial, icx); });
  auto input = f.input;
  f.subs.push_back(cx.subscribe<kit::TextInput, ev::Enter>(input, [input](DocsView& self, const ev::Enter&, Cx& c) {
    submit_naming_field(self, input.read(c.app()).text(), c);
  }));
  f.subs.push_back(cx.subscribe<kit::TextInput, ev::Blur>(input, [](DocsView& self, const ev::Blur&, Cx& c) {
    // A submit has already cleared the field, so a blur that follows it does nothing. Leaving the
    // field without Enter drops what was typed.
    if (!self.naming) return;
    self.naming.reset();
    c.notify();
  }));
  // Focused before v.naming is set: should that blur an earlier field at once, its handler clears
  // the old entry and not this one.
  if (v.host.window) v.host.window->focus(input.read(cx.app()).focus_handle());
  v.naming = std::move(f);
  cx.notify();
}

void submit_naming_field(DocsView& v, std::string entered, Cx& cx) {
  if (!v.naming) return;
  NamingField f = std::move(*v.naming);
  // Moving out of an optional leaves it engaged, so this reset is what lets the guard above and
  // the one in the blur handler see that no field is open. A blank entry matches no branch below
  // and just closes the field.
  v.naming.reset();
  NamingOutcome out = submitted_name(f.kind, f.text, entered);
  if (std::holds_alternative<naming::NotAFolderName>(out)) {
    v.list.note = std::string(kNotAFolderName);
  } else if (auto* make = std::get_if<naming::MakeFolder>(&out)) {
    std::string path = make->path;
    docs_request<core::Result<void>>(
        v, cx, [path](core::ApiTarget t) { return core::create_doc_folder(std::move(t), path); },
        [path](DocsView& self, core::Result<void> r, Cx& c) {
          if (!r) {
            self.list.note = "Could not make the folder: " + r.error().chain();
          } else {
            self.selected_folder = path;
            auto open = settings(c.app()).openDocFolders;
            for (auto& key : folds_to_open(*self.machine, path, open)) toggle_open_doc_folder(c.app(), key);
            c.notify();
          }
          // Read again after a failure too, so the list shows what the other side has now.
          reread_doc_list(self, c);
        });
  } else if (auto* move = std::get_if<naming::MoveFolder>(&out)) {
    v.selected_folder = move->to;
    move_folder(v, move->from, move->to, cx);
  } else if (auto* rename = std::get_if<naming::RenameDoc>(&out)) {
    // Copied for the job, which may run on after `out` is gone.
    std::string id = rename->id, title = rename->title;
    docs_request<core::Result<DocMeta>>(
        v, cx,
        [id, title](core::ApiTarget t) { return core::update_doc_meta(std::move(t), id, std::nullopt, title); },
        then_reread<DocMeta>("Could not rename it: "));
  }
  cx.notify();
}

void rename_pane_doc(DocsView& v, std::uint64_t pane, Cx& cx) {
  auto it = v.panes.find(pane);
  // An unloaded document is passed over below, since the field starts from its present title.
  if (it == v.panes.end() || !it->second.doc || !folders_allowed(v) || it->second.doc->starts_with("file:")) return;
  const LoadedDoc* d = loaded_doc(v, *it->second.doc);
  if (!d) return;
  open_naming_field(v, NamingKind::RenameDoc, *it->second.doc, d->meta.title, cx);
}


}  // namespace varlith::docs
