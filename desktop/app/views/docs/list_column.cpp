// The list column: the text search, the note, and folders clicked, deleted and moved.
#include "desktop/app/views/docs/docs_view.hpp"

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

using namespace internal;

namespace {

// Only a failing connector fails the search's job.
core::Task<core::Result<std::vector<Doc>>> texts_of(core::ApiTarget t, std::vector<std::string> ids) {
  co_return co_await core::fetch_doc_texts(std::move(t), std::move(ids));
}

}  // namespace

// ---- the list column

void run_text_search(DocsView& v, std::string_view typed, Cx& cx) {
  auto query = text_search_query(typed);
  if (!query) {
    v.found.reset();
    cx.notify();
    return;
  }
  v.found = std::pair{*query, std::vector<std::string>{}};
  cx.notify();
  std::vector<std::string> ids;
  for (auto& d : v.list.docs) ids.push_back(d.id);
  using Texts = core::Result<std::vector<Doc>>;
  single_request<Texts>(
      v, cx,
      [ids](core::ApiTarget t) { return texts_of(std::move(t), ids); },
      [asked = *query](DocsView& self, Texts r, Cx& c) {
        apply_search_answer(self.found, asked, r ? std::optional(std::move(*r)) : std::nullopt);
        c.notify();
      });
}

void search_tag(DocsView& v, const std::string& tag, Cx& cx) {
  std::string text = "#" + tag;
  if (v.filter)
    v.filter->update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(text, icx); });
  run_text_search(v, text, cx);
}

void end_text_search(DocsView& v, Cx& cx) {
  v.found.reset();
  if (v.filter)
    v.filter->update(cx.app(), [](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text("", icx); });
  cx.notify();
}

void clear_note(DocsView& v, Cx& cx) {
  v.list.note.reset();
  cx.notify();
}

void click_folder_row(DocsView& v, const std::string& path, Cx& cx) {
  v.selected_folder = path;
  toggle_open_doc_folder(cx.app(), doc_fold_key(*v.machine, path));
  cx.notify();
}

void delete_doc_folder_at(DocsView& v, const std::string& path, Cx& cx) {
  docs_request<core::Result<void>>(
      v, cx, [path](core::ApiTarget t) { return core::delete_doc_folder(std::move(t), path); },
      [](DocsView& self, core::Result<void> r, Cx& c) {
        if (r) self.selected_folder.clear();
        else self.list.note = delete_folder_note(r.error());
        reread_doc_list(self, c);
      });
}

void move_folder(DocsView& v, const std::string& from, const std::string& to, Cx& cx) {
  if (!folder_move_allowed(from, to)) return;
  docs_request<core::Result<void>>(
      v, cx, [from, to](core::ApiTarget t) { return core::move_doc_folder(std::move(t), from, to); },
      then_reread<void>("Could not move the folder: "));
}

void move_doc_to_folder(DocsView& v, const std::string& id, const std::string& folder, Cx& cx) {
  docs_request<core::Result<DocMeta>>(
      v, cx,
      [id, folder](core::ApiTarget t) { return core::update_doc_meta(std::move(t), id, folder, std::nullopt); },
      then_reread<DocMeta>("Could not move it: "));
}

std::string folder_drop_target(std::string_view folder, std::optional<std::string_view> onto) {
  auto cut = folder.rfind('/');
  std::string_view last = cut == std::string_view::npos ? folder : folder.substr(cut + 1);
  if (!onto) return std::string(last);
  return std::string(*onto) + "/" + std::string(last);
}

}  // namespace varlith::docs
