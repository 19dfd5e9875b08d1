// The side panel's links of a document.
#include "desktop/app/views/docs/docs_view.hpp"

#include <set>

#include "desktop/app/views/docs/operations.hpp"
#include "desktop/app/views/docs/requests.hpp"

namespace varlith::docs {

using namespace internal;

// Does nothing at level 2 or below or for ids starting with "file:". The answer looks its document
// up again by id, so one that has left loaded_docs meanwhile is dropped, while the view is still
// notified.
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

// The pointers lead into `links`, so that vector must outlive the result unchanged.
std::vector<const core::docs::DocLink*> reduced_links(const std::vector<core::docs::DocLink>& links) {
  std::vector<const core::docs::DocLink*> out;
  std::set<std::string> keys;
  for (auto& l : links) {
    if (l.target.empty()) continue;
    // The "?" keeps an unresolved target "x" apart from a resolved id "x".
    std::string key = l.to ? l.to->id : "?" + l.target;
    if (keys.insert(key).second) out.push_back(&l);
  }
  return out;
}

}  // namespace varlith::docs
