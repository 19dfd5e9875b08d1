// The view built, and the state its drawing and its operations read.
#include "desktop/app/views/docs/docs_view.hpp"

#include <unistd.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

using namespace internal;

namespace {

std::string this_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  return "This machine";
}

void apply_version(DocsView& v, core::Result<core::version::Version> r, Cx& cx) {
  if (r) v.level = r->docs;
  cx.notify();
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

std::shared_ptr<const ParsedNote> parsed_note_for_frame(DocsView& v, const DocsViewEntity& view, ui::App& app,
                                                        const std::string& id) {
  auto it = v.list.loaded_docs.find(id);
  if (it == v.list.loaded_docs.end()) return nullptr;
  const std::string& text = it->second.text;
  if (text.size() <= kParseInFrameBytes || !v.host.exec) return parsed_note_of(v, id);
  ParseCache& cache = v.parse_caches[id];
  look_at_text(cache, text);
  std::uint64_t stamp = cache.seen_stamp;
  if (cache.note_stamp == stamp) return cache.note;
  // One parse at a time: typing in a long text would queue one per key.
  // The one out is shown when it is in, and the text as it is then is
  // parsed next.
  if (v.parses_pending.contains(id)) return cache.note;
  v.parses_pending[id] = stamp;
  v.parse_jobs++;
  std::shared_ptr<const std::string> copy = cache.seen;
  // The text's next copy goes into the spare room while this parse reads
  // the text: the job makes that room as large as the text, touched, on
  // its own thread, so the key that first needs it copies at memory's
  // pace rather than faulting in megabytes within its frame.
  // Only a text that a source pane types into gets copied again.
  bool typed_into = std::any_of(v.panes.begin(), v.panes.end(),
                                [&](const auto& p) { return p.second.doc == id && p.second.mode != DocMode::Reading; });
  if (!typed_into) cache.spare.reset();
  else if (!cache.spare) cache.spare = std::make_shared<std::string>();
  // Held through a slot that every copy of the job shares, so that the job
  // lets go of the room once it is made, whoever holds the job.
  auto room = std::make_shared<std::shared_ptr<std::string>>();
  if (cache.spare && cache.spare.use_count() == 1 && cache.spare->capacity() < copy->size()) *room = cache.spare;
  ui::spawn_job<DocsView, std::shared_ptr<const ParsedNote>>(
      *v.parse_pool, *v.host.exec, app, view.downgrade(),
      [copy, room] {
        if (std::shared_ptr<std::string> r = std::move(*room)) {
          r->reserve(copy->size() + copy->size() / 8);
          r->assign(*copy);
        }
        return std::make_shared<const ParsedNote>(parse_note(*copy));
      },
      [id, stamp](DocsView& v, Cx& cx, std::shared_ptr<const ParsedNote> note) {
        // A long document's parse is let go of where it was made, off the
        // UI thread: freeing its thousands of blocks would take a frame.
        auto let_go = [&v](std::shared_ptr<const ParsedNote> p) {
          if (p) v.parse_pool->submit([p = std::move(p)]() mutable { p.reset(); });
        };
        // The document read again meanwhile has its parse anew.
        auto p = v.parses_pending.find(id);
        if (p == v.parses_pending.end() || p->second != stamp) return let_go(std::move(note));
        v.parses_pending.erase(p);
        ParseCache& cache = v.parse_caches[id];
        cache.note_stamp = stamp;
        let_go(std::exchange(cache.note, std::move(note)));
        cx.notify();
      });
  return cache.note;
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

}  // namespace varlith::docs
