// Reads the view asks of the agent: the list, a document fetched, an embedded document.
#include "desktop/app/views/docs/docs_view.hpp"

#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

using namespace internal;

namespace internal {

// Sends the view's reads through docs_request and takes each answer in a callback that is handed
// the view again. The callbacks capture ids and numbers, not references into the view, whose
// entries may change while a read is out.
core::Error stopped() { return core::Error{"stopped", {}, {}}; }

}  // namespace internal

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

// Replaces the whole entry, unsaved edits included, so a caller that must keep them checks first.
// Editors, caches and pending parses of the old text go too.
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
  v.parses_pending.erase(id);
}

void read_embedded_doc(DocsView& v, const std::string& id, Cx& cx) {
  // The insert stands last so that an id is marked only when its read really starts; a failed
  // insert means one is already out.
  if (loaded_doc(v, id) || !v.host.services || !v.connector || !v.embed_reads.insert(id).second) return;
  docs_request<core::Result<Doc>>(
      v, cx, [id](core::ApiTarget t) { return core::get_doc(std::move(t), id); },
      [id](DocsView& self, core::Result<Doc> r, Cx& c) {
        // Cleared on failure as well, or the document could never be asked for again.
        self.embed_reads.erase(id);
        // The loaded entry wins, with any edits it holds.
        if (r && !loaded_doc(self, r->meta.id)) keep_fetched_doc(self, std::move(*r));
        if (r) c.notify();
      });
}

}  // namespace varlith::docs
