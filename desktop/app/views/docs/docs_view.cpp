#include "desktop/app/views/docs/docs_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/links.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/orch_history.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/vault/md/front_matter.hpp"

namespace varlith::docs {

namespace ev = kit::input_event;
using core::docs::Doc;
using core::docs::DocMeta;

namespace {

// The most of a kept copy or an uploaded file that is read; one byte more
// tells a file that is too long.
constexpr std::size_t kFileLimit = 1048576;
// How long the text rests after an edit before it is saved.
constexpr ui::Millis kAutosaveDelay{1000};

core::Error stopped() { return core::Error{"stopped", {}, {}}; }

// Runs the request with the view's connector and its one retry; the answer
// step runs on the UI thread while the view lives, with "stopped" when the
// job ended without answering.
template <class R, class Make, class Then>
void docs_request(DocsView& v, Cx& cx, Make make, Then then) {
  if (!v.host.services || !v.connector) return;
  auto shared = std::make_shared<Then>(std::move(then));
  api::run_job_or_dropped(
      *v.host.services, cx.app(), cx.weak_entity(), docs_job<R>(v.connector, RequestMaker<R>(std::move(make))),
      [shared](DocsView& self, R r, Cx& c) { (*shared)(self, std::move(r), c); },
      [shared](DocsView& self, Cx& c) { (*shared)(self, Failing<R>::with(stopped()), c); });
}

// A job of its own, without the retry: the connector asked once.
template <class R, class Make, class Then>
void single_request(DocsView& v, Cx& cx, Make make, Then then) {
  if (!v.host.services || !v.connector) return;
  auto job = [](core::Connector c, Make m) -> core::Task<R> {
    auto target = co_await core::connect_target(c, false);
    if (!target) co_return Failing<R>::with(target.error());
    co_return co_await m(*target);
  };
  auto shared = std::make_shared<Then>(std::move(then));
  api::run_job_or_dropped(
      *v.host.services, cx.app(), cx.weak_entity(), job(v.connector, std::move(make)),
      [shared](DocsView& self, R r, Cx& c) { (*shared)(self, std::move(r), c); },
      [shared](DocsView& self, Cx& c) { (*shared)(self, Failing<R>::with(stopped()), c); });
}

std::string this_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  return "This machine";
}

void drop_source_editors(DocsView& v, const std::string& id) {
  for (auto& [_, p] : v.panes)
    if (p.doc == id) {
      p.source_editor.reset();
      p.source_sub = {};
    }
}

void fresh_pane_view(DocPane& p) {
  p.toggled_callouts.clear();
  p.reading_rows = std::make_shared<KeyedRows>(60);
  p.reading_scroll = p.reading_rows->handle();
}

void refresh_source_editor(DocsView& v, std::uint64_t pane, Cx& cx) {
  auto it = v.panes.find(pane);
  if (it == v.panes.end() || it->second.mode != DocMode::Source || !it->second.doc) return;
  const LoadedDoc* doc = loaded_doc(v, *it->second.doc);
  if (!doc) return;
  DocPane& p = it->second;
  if (!p.source_editor) {
    p.source_editor = cx.app().create<kit::TextInput>(cx.app(), kit::TextInputOptions{.multi_line = true,
                                                                                      .min_rows = 10,
                                                                                      .max_rows = 100000});
    p.source_sub = cx.subscribe<kit::TextInput, ev::Change>(
        *p.source_editor, [pane](DocsView& self, const ev::Change& c, Cx& cx) {
          if (self.source_guard) return;
          auto at = self.panes.find(pane);
          if (at == self.panes.end() || !at->second.doc || !at->second.source_editor) return;
          // Changes reach the view after the fact: one the editor has moved
          // on from is stale (a later one follows), and the view's own
          // setting of the text comes back equal to the document's.
          if (c.text != at->second.source_editor->read(cx.app()).text()) return;
          std::string id = *at->second.doc;
          set_document_text(self, id, c.text, pane, cx);
        });
  }
  if (p.source_editor->read(cx.app()).text() != doc->text) {
    v.source_guard = true;
    std::string text = doc->text;
    p.source_editor->update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) {
      in.set_text(std::move(text), icx);
    });
    v.source_guard = false;
  }
}

// Only a failing connector fails the search's job.
core::Task<core::Result<std::vector<Doc>>> texts_of(core::ApiTarget t, std::vector<std::string> ids) {
  co_return co_await core::fetch_doc_texts(std::move(t), std::move(ids));
}

void apply_version(DocsView& v, core::Result<core::version::Version> r, Cx& cx) {
  if (r) v.level = r->docs;
  cx.notify();
}

// The change's own answer: a note on failure, then the list again.
template <class T>
auto then_reread(std::string failure) {
  return [failure = std::move(failure)](DocsView& v, core::Result<T> r, Cx& cx) {
    if (!r) v.list.note = failure + r.error().chain();
    reread_doc_list(v, cx);
  };
}

}  // namespace

// ---- construction

DocsViewEntity new_docs_view(std::string machine, core::Connector connector, Host host, ui::App& app) {
  DocsViewEntity view = app.create<DocsView>();
  view.update(app, [&](DocsView& v, Cx& cx) {
    v.host = host;
    v.filter = app.create<kit::TextInput>(app, kit::TextInputOptions{.placeholder = "filter · Enter searches text"});
    v.subscriptions.push_back(cx.subscribe<kit::TextInput, ev::Enter>(*v.filter, [](DocsView& self, const ev::Enter&, Cx& c) {
      run_text_search(self, filter_text(self, c.app()), c);
    }));
    v.subscriptions.push_back(
        cx.subscribe<kit::TextInput, ev::Change>(*v.filter, [](DocsView& self, const ev::Change& ch, Cx& c) {
          if (ch.text.empty()) self.found.reset();
          c.notify();
        }));
    v.panes.emplace(1, DocPane{});
    v.machine = std::make_shared<const std::string>(machine.empty() ? this_host_name() : shown_text(machine));
    v.connector = std::move(connector);
    v.focus_handle = app.focus_handle();
    docs_request<core::Result<core::version::Version>>(
        v, cx, [](core::ApiTarget t) { return core::get_version(std::move(t)); }, apply_version);
    reread_doc_list(v, cx);
  });
  return view;
}

// ---- state

bool folders_allowed(const DocsView& v) { return v.level > 2 && v.list.folders.has_value(); }

const LoadedDoc* loaded_doc(const DocsView& v, const std::string& id) {
  auto it = v.list.loaded_docs.find(id);
  return it == v.list.loaded_docs.end() ? nullptr : &it->second;
}

std::shared_ptr<const ParsedNote> parsed_note_of(DocsView& v, const std::string& id) {
  auto it = v.list.loaded_docs.find(id);
  if (it == v.list.loaded_docs.end()) return nullptr;
  return cached_parse(v.parse_caches[id], it->second.text);
}

std::string filter_text(const DocsView& v, const ui::App& app) {
  return v.filter ? v.filter->read(app).text() : std::string();
}

std::string shown_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) continue;
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

// ---- the list

void reread_doc_list(DocsView& v, Cx& cx) {
  std::uint64_t number = next_list_read(v.list);
  docs_request<core::Result<core::docs::DocList>>(
      v, cx, [](core::ApiTarget t) { return core::list_docs(std::move(t)); },
      [number](DocsView& self, core::Result<core::docs::DocList> r, Cx& c) {
        apply_list_answer(self.list, number, std::move(r));
        c.notify();
      });
}

// ---- panes

std::uint64_t split_doc_pane(DocsView& v, std::uint64_t pane, SplitDirection d, Cx& cx) {
  std::uint64_t n = v.next_id;
  v.next_id += 2;
  std::optional<std::string> doc;
  DocMode mode = DocMode::Reading;
  if (auto it = v.panes.find(pane); it != v.panes.end()) {
    doc = it->second.doc;
    mode = it->second.mode;
  }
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
  if (v.block_edit && v.block_edit->pane == pane) commit_block_edit(v, cx);
  if (!remove_pane_leaf(v.tree, pane)) return;
  v.panes.erase(pane);
  if (v.focused == pane) v.focused = doc_pane_ids(v.tree).front();
  cx.notify();
}

void focus_doc_pane(DocsView& v, std::uint64_t pane, Cx& cx) {
  if (v.focused == pane) return;
  v.focused = pane;
  cx.notify();
}

namespace {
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

// ---- opening

void keep_fetched_doc(DocsView& v, Doc doc) {
  drop_source_editors(v, doc.meta.id);
  std::string id = doc.meta.id;
  LoadedDoc entry;
  entry.base_version = doc.meta.version;
  entry.meta = std::move(doc.meta);
  entry.text = std::move(doc.content);
  entry.state = save_state::Clean{};
  v.list.loaded_docs.insert_or_assign(id, std::move(entry));
  v.parse_caches.erase(id);
}

void load_doc_links(DocsView& v, const std::string& id, Cx& cx) {
  if (v.level <= 2 || id.starts_with("file:")) return;
  docs_request<core::Result<core::docs::DocLinks>>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc_links(std::move(t), id); },
      [id](DocsView& self, core::Result<core::docs::DocLinks> r, Cx& c) {
        if (r)
          if (auto it = self.list.loaded_docs.find(id); it != self.list.loaded_docs.end())
            it->second.links = std::move(*r);
        c.notify();
      });
}

void scroll_pane_to_heading(DocsView& v, std::uint64_t pane, std::string_view heading) {
  auto it = v.panes.find(pane);
  if (it == v.panes.end() || !it->second.doc) return;
  auto note = parsed_note_of(v, *it->second.doc);
  if (!note) return;
  auto key = [](std::string_view s) { return core::records::lowercase_full(core::trim_unicode_space(s)); };
  std::string wanted = key(heading);
  for (auto& entry : note->outline)
    if (key(entry.text) == wanted) {
      it->second.reading_scroll.scroll_to_item(entry.block_index + (note->front_matter.empty() ? 0 : 1),
                                               ui::ScrollStrategy::top);
      return;
    }
}

void open_doc_in_pane(DocsView& v, std::uint64_t pane, const std::string& id, std::optional<std::string> heading,
                      Cx& cx) {
  commit_block_edit(v, cx);
  v.focused = pane;
  DocMode mode = remembered_mode(v.modes, id);
  if (auto it = v.panes.find(pane); it != v.panes.end()) {
    it->second.doc = id;
    it->second.mode = mode;
    fresh_pane_view(it->second);
  }
  if (loaded_doc(v, id)) {
    refresh_source_editor(v, pane, cx);
    if (heading) scroll_pane_to_heading(v, pane, *heading);
    load_doc_links(v, id, cx);
    cx.notify();
    return;
  }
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

const DocMeta* title_match(const std::vector<DocMeta>& docs, std::string_view target) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
  for (auto& d : docs)
    if (d.title.size() == target.size() &&
        std::equal(d.title.begin(), d.title.end(), target.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return &d;
  return nullptr;
}

void follow_doc_link(DocsView& v, std::uint64_t pane, const std::string& from, const core::docs::DocLink& link,
                     bool new_pane, Cx& cx) {
  const std::string& t = link.target;
  const std::string& h = link.heading;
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
            ask_to_write(self, pane, from, t, c);
          }
        });
    return;
  }
  if (const DocMeta* d = title_match(v.list.docs, t)) open_doc_in_pane(v, pane, d->id, heading, cx);
}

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
  auto wait = [](ui::Receiver<int> rx, ui::App* app, ui::WeakEntity<DocsView> weak, std::uint64_t pane, std::string name,
                 std::string folder) -> ui::Task {
    auto chosen = co_await rx;
    if (!chosen || *chosen != 0) co_return;
    weak.update(*app, [&](DocsView& self, Cx& c) { create_new_doc(self, pane, name, folder, c); });
  };
  v.tasks.push_back(v.host.exec->spawn(wait(std::move(answer), app, weak, pane, std::move(name), std::move(folder))));
}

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

namespace {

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
    if (!self.naming) return;
    self.naming.reset();
    c.notify();
  }));
  if (v.host.window) v.host.window->focus(input.read(cx.app()).focus_handle());
  v.naming = std::move(f);
  cx.notify();
}

void submit_naming_field(DocsView& v, std::string entered, Cx& cx) {
  if (!v.naming) return;
  NamingField f = std::move(*v.naming);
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
          reread_doc_list(self, c);
        });
  } else if (auto* move = std::get_if<naming::MoveFolder>(&out)) {
    v.selected_folder = move->to;
    move_folder(v, move->from, move->to, cx);
  } else if (auto* rename = std::get_if<naming::RenameDoc>(&out)) {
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
  if (it == v.panes.end() || !it->second.doc || !folders_allowed(v) || it->second.doc->starts_with("file:")) return;
  const LoadedDoc* d = loaded_doc(v, *it->second.doc);
  if (!d) return;
  open_naming_field(v, NamingKind::RenameDoc, *it->second.doc, d->meta.title, cx);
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

std::vector<const core::docs::DocLink*> reduced_links(const std::vector<core::docs::DocLink>& links) {
  std::vector<const core::docs::DocLink*> out;
  std::set<std::string> keys;
  for (auto& l : links) {
    if (l.target.empty()) continue;
    std::string key = l.to ? l.to->id : "?" + l.target;
    if (keys.insert(key).second) out.push_back(&l);
  }
  return out;
}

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

// ---- writing and saving

void set_document_text(DocsView& v, const std::string& id, std::string text, std::optional<std::uint64_t> from, Cx& cx) {
  auto it = v.list.loaded_docs.find(id);
  if (id.starts_with("file:") || it == v.list.loaded_docs.end() || it->second.text == text) return;
  LoadedDoc& d = it->second;
  d.text = std::move(text);
  std::uint64_t edits = ++d.edits;
  // A conflict is settled only by its banner's buttons.
  if (!std::holds_alternative<save_state::Conflict>(d.state)) d.state = save_state::Edited{};
  v.source_guard = true;
  for (auto& [pane, p] : v.panes) {
    if (pane == from || p.doc != id || p.mode != DocMode::Source || !p.source_editor) continue;
    std::string copy = d.text;
    p.source_editor->update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(std::move(copy), icx); });
  }
  v.source_guard = false;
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

void read_embedded_doc(DocsView& v, const std::string& id, Cx& cx) {
  if (loaded_doc(v, id) || !v.host.services || !v.connector || !v.embed_reads.insert(id).second) return;
  docs_request<core::Result<Doc>>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc(std::move(t), id); },
      [id](DocsView& self, core::Result<Doc> r, Cx& c) {
        self.embed_reads.erase(id);
        // The loaded entry wins, with any edits it holds.
        if (r && !loaded_doc(self, r->meta.id)) keep_fetched_doc(self, std::move(*r));
        if (r) c.notify();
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
