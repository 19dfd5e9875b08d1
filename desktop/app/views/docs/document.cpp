// An open document: its header's modes and operations, save as, and live mode's block edits.
#include "desktop/app/views/docs/docs_view.hpp"

#include <algorithm>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/files.hpp"
#include "desktop/kit/prompt.hpp"

namespace varlith::docs {

using namespace internal;

// ---- an open document

void set_doc_mode(DocsView& v, std::uint64_t pane, DocMode mode, Cx& cx) {
  commit_block_edit(v, cx);
  auto it = v.panes.find(pane);
  if (it == v.panes.end() || !it->second.doc || it->second.doc->starts_with("file:")) return;
  DocPane& p = it->second;
  p.mode = mode;
  remember_mode(v.modes, *p.doc, mode);
  refresh_source_editor(v, pane, cx);
  if (mode == DocMode::Source && p.source_editor && v.host.window)
    v.host.window->focus(p.source_editor->read(cx.app()).focus_handle());
  cx.notify();
}

void toggle_doc_mode(DocsView& v, Cx& cx) {
  auto it = v.panes.find(v.focused);
  if (it == v.panes.end() || !it->second.doc) return;
  DocMode next = DocMode::Reading;
  if (it->second.mode == DocMode::Reading) {
    auto w = v.modes.writing.find(*it->second.doc);
    next = w == v.modes.writing.end() ? DocMode::Live : w->second;
  }
  set_doc_mode(v, v.focused, next, cx);
}

void copy_doc_text(DocsView& v, const std::string& id, Cx& cx) {
  const LoadedDoc* d = loaded_doc(v, id);
  if (!d) return;
  cx.app().platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{d->text, {}}});
}

void ask_to_delete(DocsView& v, const std::string& id, Cx& cx) {
  if (!v.host.window || !v.host.exec) return;
  const LoadedDoc* d = loaded_doc(v, id);
  std::string title = d ? shown_text(d->meta.title) : std::string();
  auto answer = ui::prompt(*v.host.window, *v.host.exec, ui::PromptLevel::critical,
                           "Delete “" + title + "” from " + shown_text(*v.machine) + "?",
                           "Copies already saved or shared stay as they are.", {"Delete", "Cancel"});
  ui::App* app = &cx.app();
  auto wait = [](ui::Receiver<int> rx, ui::App* app, ui::WeakEntity<DocsView> weak, std::string id) -> ui::Task {
    auto chosen = co_await rx;
    if (!chosen || *chosen != 0) co_return;
    weak.update(*app, [&](DocsView& self, Cx& c) {
      docs_request<core::Result<void>>(
          self, c, [id](core::ApiTarget t) { return core::delete_doc(std::move(t), id); },
          [id](DocsView& s, core::Result<void> r, Cx& c2) {
            if (r) {
              s.list.loaded_docs.erase(id);
              for (auto& [_, p] : s.panes)
                if (p.doc == id) {
                  p.doc.reset();
                  p.source_editor.reset();
                  p.source_sub = {};
                  fresh_pane_view(p);
                }
            } else {
              s.list.note = "Could not delete: " + r.error().chain();
            }
            reread_doc_list(s, c2);
          });
    });
  };
  v.tasks.push_back(v.host.exec->spawn(wait(std::move(answer), app, cx.weak_entity(), id)));
}

std::optional<std::string_view> save_state_word(const SaveState& s) {
  static constexpr std::string_view words[] = {"", "saving…", "saving…", "saved", "changed on the computer", "not saved"};
  if (s.index() == 0) return std::nullopt;
  return words[s.index()];
}

std::string fitted_folder(std::string_view folder, float room, const std::function<float(std::string_view)>& width) {
  if (width(folder) <= room) return std::string(folder);
  std::string shown = "…";
  std::size_t end = folder.size();
  while (true) {
    auto cut = end == 0 ? std::string_view::npos : folder.rfind('/', end - 1);
    std::string candidate = "…/" + std::string(folder.substr(cut == std::string_view::npos ? 0 : cut + 1));
    if (width(candidate) > room) break;
    shown = std::move(candidate);
    if (cut == std::string_view::npos) break;
    end = cut;
  }
  return shown;
}

std::string save_as_name(const DocMeta& m) { return m.fileName.empty() ? m.title + ".md" : m.fileName; }

std::string save_as_folder() {
  if (auto d = xdg_user_dir("DOWNLOAD")) return d->string();
  const char* home = ::getenv("HOME");
  return home && *home ? home : "";
}

void save_doc_as(DocsView& v, const std::string& id, Cx& cx) {
  const LoadedDoc* d = loaded_doc(v, id);
  if (!d || !v.host.window) return;
  ui::App* app = &cx.app();
  auto weak = cx.weak_entity();
  app->platform().pick_save_path(
      v.host.window->native(), ui::SaveOptions{"", save_as_folder(), shown_text(save_as_name(d->meta))},
      [app, weak, text = d->text](ui::PickResult r) {
        if (!r || !*r || (*r)->empty()) return;
        std::string path = (*r)->front();
        weak.update(*app, [&](DocsView& self, Cx& c) {
          if (!self.host.services) return;
          auto write = [](std::string path, std::string text) -> core::Task<core::Result<void>> {
            co_return core::replace_user_file(path, text);
          };
          api::run_job(*self.host.services, c.app(), c.weak_entity(), write(path, text),
                       [path](DocsView& s, core::Result<void> w, Cx& cc) {
                         s.list.note = w ? "Saved to " + path : "Could not save: " + w.error().text;
                         cc.notify();
                       });
        });
      });
}

void open_block_edit(DocsView& v, std::uint64_t pane, const std::string& id, std::size_t first, std::size_t end, Cx& cx) {
  if (id.starts_with("file:")) return;
  commit_block_edit(v, cx);
  const LoadedDoc* d = loaded_doc(v, id);
  if (!d) return;
  std::string text = vault::md::note_lines_text(d->text, first, end);
  int rows = 1 + int(std::count(text.begin(), text.end(), '\n'));
  auto input = cx.app().create<kit::TextInput>(
      cx.app(), kit::TextInputOptions{.multi_line = true, .min_rows = rows, .max_rows = std::max(rows, 40) + 20});
  input.update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(std::move(text), icx); });
  BlockEdit edit{id, input, first, end, pane, {}};
  edit.blur = cx.subscribe<kit::TextInput, ev::Blur>(input, [](DocsView& self, const ev::Blur&, Cx& c) { commit_block_edit(self, c); });
  if (v.host.window) v.host.window->focus(input.read(cx.app()).focus_handle());
  v.focused = pane;
  v.block_edit = std::move(edit);
  cx.notify();
}

void commit_block_edit(DocsView& v, Cx& cx) {
  if (!v.block_edit) return;
  BlockEdit edit = std::move(*v.block_edit);
  v.block_edit.reset();
  const LoadedDoc* d = loaded_doc(v, edit.doc);
  if (!d) return;
  std::string text = edit.input.read(cx.app()).text();
  if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
  std::string spliced = vault::md::splice_note_line(d->text, edit.first, edit.end, text);
  set_document_text(v, edit.doc, std::move(spliced), std::nullopt, cx);
  if (v.host.window) v.host.window->focus(v.focus_handle);
  cx.notify();
}

}  // namespace varlith::docs
