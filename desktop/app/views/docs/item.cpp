// The documents view as the workspace's item of kind "docs": one view per
// machine's documents tab, made anew when a saved tab is restored.
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"

namespace varlith::docs {

namespace {

class DocsItem final : public api::Item {
 public:
  DocsItem(DocsViewEntity view, ui::App& app) : view_(std::move(view)), app_(app) {}
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_docs_view(view_, cx.window); }
  void show_file(const std::string& path, const std::string& text) override {
    view_.update(app_, [&](DocsView& v, Cx& cx) { show_file_doc(v, path, text, cx); });
  }
  void show_sent_document(const api::SentDocument& doc) override {
    KeptCopy copy = kept::None{};
    if (auto* f = std::get_if<api::SentDocument::File>(&doc.copy)) copy = kept::File{f->path};
    else if (auto* r = std::get_if<api::SentDocument::RunCopy>(&doc.copy)) copy = kept::RunCopy{r->run, r->file};
    view_.update(app_, [&](DocsView& v, Cx& cx) { reread_sent_doc(v, doc.id, doc.sha256, std::move(copy), cx); });
  }
  const DocsViewEntity& view() const { return view_; }

 private:
  DocsViewEntity view_;
  ui::App& app_;
};

}  // namespace

std::optional<DocsViewEntity> docs_view_of(const api::ItemHandle& item) {
  if (auto* d = dynamic_cast<DocsItem*>(item.get())) return d->view();
  return std::nullopt;
}

namespace {
// The documents of the focused session's machine; without one, this
// machine's, in its vault's tab once its documents index has folders.
void show_docs(ui::App& app, api::Services& services) {
  if (auto s = services.focused_session()) return services.open("docs", api::machine_args(s->first));
  const auto& index = services.model().vault_index.read(app).vault_index;
  services.open(index && index->dirs ? "doc" : "docs", api::machine_args(core::state::LocalTarget{}));
}
}  // namespace

void register_docs_item(ui::App& app) {
  auto make_docs = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto* exec = a.try_global<UiExecutor>();
    if (!args.services) return nullptr;
    std::string machine;
    if (auto* r = std::get_if<core::state::RemoteTarget>(&args.machine)) machine = r->name.empty() ? r->slug : r->name;
    Host host{args.services, exec ? exec->exec : nullptr, args.window};
    auto view = new_docs_view(std::move(machine), args.services->connector_for(args.machine), host, a);
    return std::make_shared<DocsItem>(std::move(view), a);
  };
  api::register_window_action(app, std::string(::workspace::ShowDocs::action_name), show_docs);
  api::register_item_kind(app, "docs", api::kind_of_one_machine<core::state::tab::Docs>(make_docs, "Documents"));
}

}  // namespace varlith::docs
