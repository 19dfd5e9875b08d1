#include "desktop/app/views/compose/compose_seams.hpp"

namespace varlith::compose {

using nlohmann::ordered_json;

ordered_json compose_json(const ComposeView& v, const ui::App& app) {
  const std::string text = draft_text(v, app);
  ordered_json attachments = ordered_json::array();
  for (auto& a : v.attachments) {
    namespace cst = attachment_state;
    ordered_json one = {{"id", a.id}, {"name", a.name}};
    if (std::holds_alternative<cst::Uploading>(a.state)) one["state"] = "uploading";
    else if (auto* u = std::get_if<cst::Uploaded>(&a.state)) one["state"] = "uploaded", one["detail"] = u->path;
    else one["state"] = "failed", one["detail"] = std::get<cst::Failed>(a.state).text;
    attachments.push_back(std::move(one));
  }
  ordered_json picker = nullptr;
  if (v.doc_picker) {
    const std::string filter = v.doc_picker->filter.read(app).text();
    ordered_json docs = nullptr;
    if (v.doc_picker->docs) {
      docs = ordered_json::array();
      for (auto* d : matching_docs(*v.doc_picker->docs, filter)) docs.push_back(d->id);
    }
    auto opt = [](const std::optional<std::string>& o) { return o ? ordered_json(*o) : ordered_json(nullptr); };
    picker = {{"docs", docs}, {"message", opt(v.doc_picker->message)}, {"reading", opt(v.doc_picker->reading)},
              {"filter", filter}};
  }
  return {{"open", true},
         {"title", v.title},
         {"draft_key", v.draft_key},
         {"text", text},
         {"notice", v.notice ? ordered_json(*v.notice) : ordered_json(nullptr)},
         {"counts", counts_text(text)},
         {"attachments", attachments},
         {"picker", picker}};
}

}  // namespace varlith::compose
