// Documents created, files uploaded or added, and file copies and kept copies shown.
#include "desktop/app/views/docs/docs_view.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/links.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/orch_history.hpp"

namespace varlith::docs {

using namespace internal;

namespace {

// The most of a kept copy or an uploaded file that is read; one byte more
// tells a file that is too long.
constexpr std::size_t kFileLimit = 1048576;

// Each picked file read off the UI thread and bounded; one that cannot be
// read, is too long or is not UTF-8 is left out.
core::Task<std::vector<std::pair<std::string, std::string>>> read_picked(std::vector<std::string> paths) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& p : paths) {
    auto text = core::read_regular_file(p, kFileLimit);
    if (!text || text->size() > kFileLimit || !core::valid_utf8(*text)) continue;
    out.emplace_back(p, std::move(*text));
  }
  co_return out;
}

}  // namespace

// ---- creating and files

void create_new_doc(DocsView& v, std::uint64_t pane, std::string title, std::string folder, Cx& cx) {
  std::string text = "# " + title + "\n\n";
  single_request<core::Result<DocMeta>>(
      v, cx,
      [title, text, folder](core::ApiTarget t) { return core::create_doc(std::move(t), title, text, folder); },
      [pane, title](DocsView& self, core::Result<DocMeta> r, Cx& c) {
        if (!r) {
          self.list.note = "Could not write “" + title + "”: " + r.error().chain();
          c.notify();
          return;
        }
        DocMode now = remembered_mode(self.modes, r->id);
        if (now != DocMode::Live && now != DocMode::Source) remember_mode(self.modes, r->id, DocMode::Live);
        reread_doc_list(self, c);
        open_doc_in_pane(self, pane, r->id, std::nullopt, c);
        c.notify();
      });
}

std::string upload_title(std::string_view path) {
  auto cut = path.rfind('/');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return core::utf8_lossy(name);
}


void upload_docs(DocsView& v, Cx& cx) {
  if (!v.host.window) return;
  std::string folder = v.selected_folder;
  ui::App* app = &cx.app();
  auto weak = cx.weak_entity();
  app->platform().pick_paths(v.host.window->native(), ui::PickOptions{"", false, true},
                             [app, weak, folder](ui::PickResult r) {
                               if (!r || !*r || (*r)->empty()) return;
                               weak.update(*app, [&](DocsView& self, Cx& c) {
                                 if (!self.host.services) return;
                                 api::run_job(*self.host.services, c.app(), c.weak_entity(), read_picked(**r),
                                              [folder](DocsView& s, std::vector<std::pair<std::string, std::string>> read, Cx& cc) {
                                                for (auto& [path, text] : read) {
                                                  std::string title = upload_title(path);
                                                  docs_request<core::Result<DocMeta>>(
                                                      s, cc,
                                                      [title, text, folder](core::ApiTarget t) {
                                                        return core::create_doc(std::move(t), title, text, folder);
                                                      },
                                                      then_reread<DocMeta>("Could not add it: "));
                                                }
                                              });
                               });
                             });
}

void add_file_to_docs(DocsView& v, std::uint64_t pane, const std::string& id, Cx& cx) {
  const LoadedDoc* d = loaded_doc(v, id);
  if (!d) return;
  std::string title = d->meta.title, text = d->text, folder = v.selected_folder;
  single_request<core::Result<DocMeta>>(
      v, cx, [title, text, folder](core::ApiTarget t) { return core::create_doc(std::move(t), title, text, folder); },
      [pane, id](DocsView& self, core::Result<DocMeta> r, Cx& c) {
        if (!r) {
          self.list.note = "Could not add it: " + r.error().chain();
          c.notify();
          return;
        }
        self.list.loaded_docs.erase(id);
        self.list.note = "Added to Documents as " + r->title;
        open_doc_in_pane(self, pane, r->id, std::nullopt, c);
        reread_doc_list(self, c);
        c.notify();
      });
}

DocMeta file_doc_meta(const std::string& path, std::size_t bytes) {
  DocMeta m;
  m.id = "file:" + path;
  auto cut = path.rfind('/');
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name == "." || name == "..") name.clear();
  m.fileName = name;
  auto dot = name.rfind('.');
  m.title = dot != std::string::npos && dot != 0 ? name.substr(0, dot) : name;
  m.source = "file";
  m.path = display_tilde_path(path);
  m.size = bytes;
  return m;
}

void show_file_doc(DocsView& v, const std::string& path, std::string text, Cx& cx) {
  std::uint64_t pane = v.focused;
  LoadedDoc entry;
  entry.meta = file_doc_meta(path, text.size());
  entry.text = std::move(text);
  entry.state = save_state::Clean{};
  std::string id = entry.meta.id;
  v.list.loaded_docs.insert_or_assign(id, std::move(entry));
  v.parse_caches.erase(id);
  v.parses_pending.erase(id);
  if (auto it = v.panes.find(pane); it != v.panes.end()) {
    it->second.doc = id;
    it->second.mode = DocMode::Reading;
    fresh_pane_view(it->second);
  }
  cx.notify();
}

void show_kept_copy(DocsView& v, KeptCopy copy, std::optional<std::string> reason, Cx& cx) {
  auto failed = [reason](DocsView& self, std::string shown_path, std::string error, Cx& c) {
    std::string y = shown_path.empty() ? std::string() : shown_path + ": ";
    self.list.note = reason ? fmt::format("The document was {}, and its copy could not be read ({}{}).", *reason, y, error)
                            : fmt::format("Could not read it ({}{}).", y, error);
    c.notify();
  };
  auto shown = [reason](DocsView& self, const std::string& path, std::string text, Cx& c) {
    show_file_doc(self, path, std::move(text), c);
    if (reason) self.list.note = fmt::format("The document was {}: this is the copy kelm kept when it was sent.", *reason);
    else self.list.note.reset();
    c.notify();
  };
  if (std::holds_alternative<kept::None>(copy)) return failed(v, "", "kelm kept no copy of it", cx);
  if (auto* run = std::get_if<kept::RunCopy>(&copy)) {
    std::string r = run->run, f = run->file;
    docs_request<core::Result<std::string>>(
        v, cx, [r, f](core::ApiTarget t) { return core::get_orch_doc(std::move(t), r, f); },
        [f, shown, reason](DocsView& self, core::Result<std::string> text, Cx& c) {
          if (text) return shown(self, f, std::move(*text), c);
          self.list.note = reason ? fmt::format("The document was {}, and its copy could not be read ({}: {}).", *reason,
                                                f, text.error().chain())
                                  : fmt::format("Could not read it ({}: {}).", f, text.error().chain());
          c.notify();
        });
    return;
  }
  // A file: checked and read on the worker pool, never more than a
  // document may hold, so a FIFO or a huge file cannot hold the window.
  std::string path = std::get<kept::File>(copy).path;
  if (!v.host.services) return;
  auto read = [](std::string p) -> core::Task<core::Result<std::string>> {
    auto checked = links::check_document_file(p);
    if (auto* why = std::get_if<std::string>(&checked)) co_return core::fail(*why);
    auto text = core::read_regular_file(p, kFileLimit);
    if (!text) co_return text;
    if (text->size() > kFileLimit) co_return core::fail("larger than a document may be");
    if (!core::valid_utf8(*text)) co_return core::fail("not UTF-8 text");
    co_return text;
  };
  api::run_job(*v.host.services, cx.app(), cx.weak_entity(), read(path),
               [path, shown, failed](DocsView& self, core::Result<std::string> text, Cx& c) {
                 if (text) return shown(self, path, std::move(*text), c);
                 failed(self, display_tilde_path(path), text.error().chain(), c);
               });
}

void reread_sent_doc(DocsView& v, const std::string& id, std::string digest, KeptCopy copy, Cx& cx) {
  if (id.empty()) {
    show_kept_copy(v, std::move(copy), std::nullopt, cx);
    return;
  }
  docs_request<core::Result<Doc>>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc(std::move(t), id); },
      [digest = std::move(digest), copy = std::move(copy)](DocsView& self, core::Result<Doc> r, Cx& c) {
        if (!r && r.error().status == std::optional<std::uint16_t>(404)) {
          show_kept_copy(self, copy, "deleted", c);
        } else if (!r) {
          self.list.note = "Could not open it: " + r.error().chain();
        } else if (!digest.empty() && !core::sha256_matches(r->content, digest)) {
          show_kept_copy(self, copy, "changed since it was sent", c);
        } else {
          std::string got = r->meta.id;
          // The agent's copy replaces the entry whole, unsaved edits too.
          keep_fetched_doc(self, std::move(*r));
          open_doc_in_pane(self, self.focused, got, std::nullopt, c);
        }
        c.notify();
      });
}

}  // namespace varlith::docs
