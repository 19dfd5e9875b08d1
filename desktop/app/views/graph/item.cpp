#include "desktop/app/views/graph/item.hpp"

#include "desktop/app/online/online.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/workspace/api/services.hpp"

namespace varlith::graph {

namespace api = workspace::api;
namespace events = workspace::events;

namespace {

class GraphItem final : public api::Item {
 public:
  GraphItem(GraphViewEntity view, ui::App& app, core::state::SavedTarget machine)
      : view_(std::move(view)), app_(app), machine_(std::move(machine)) {}
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_graph_page(view_, cx.window); }
  std::optional<core::state::SavedTab> saved() const override {
    const GraphView& v = view_.read(app_);
    return core::state::tab::Graph{machine_, v.session_name, v.window_scope};
  }
  void show_window(std::optional<std::int64_t> window) override {
    view_.update(app_, [&](GraphView& v, Cx& cx) { show_graph_window(v, window, cx); });
  }
  std::vector<ui::Subscription> subscriptions;

 private:
  GraphViewEntity view_;
  ui::App& app_;
  core::state::SavedTarget machine_;
};

// The machine the account lists under the slug; none for one it does not.
std::optional<core::state::SavedTarget> machine_for_slug(const workspace::model::Machines& m, const std::string& slug) {
  for (const auto& [target, version] : m.machines)
    if (auto* r = std::get_if<core::state::RemoteTarget>(&target); r && r->slug == slug) return target;
  for (const auto& machine : m.account_machines)
    if (machine.slug == slug) return core::state::RemoteTarget{machine.slug, machine.name};
  return std::nullopt;
}

}  // namespace

void register_graph_item(ui::App& app, ConversationFactory conversations) {
  api::register_item_kind(app, "graph", [conversations](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto* exec = a.try_global<UiExecutor>();
    if (!args.services || !exec || !exec->exec) return nullptr;
    api::Services* services = args.services;
    auto view = new_graph_view(api::machine_label_of(args, a), args.scope, args.graph_window,
                               services->connector_for(args.machine), a, *exec->exec, args.window);
    view.update(a, [&](GraphView& v, Cx&) {
      v.is_local = args.local;
      v.conversations = conversations;
    });
    auto item = std::make_shared<GraphItem>(view, a, args.machine);
    auto weak = view.downgrade();
    item->subscriptions.push_back(a.subscribe_raw(
        services->model().events.id(), typeid(events::GraphInput), [weak, machine = args.machine](const void* e, ui::App& app) {
          const auto& in = *static_cast<const events::GraphInput*>(e);
          if (in.machine != machine) return;
          weak.update(app, [&](GraphView& v, Cx& cx) { set_graph_input(v, in.own_slug, in.agents, cx); });
        }));
    item->subscriptions.push_back(
        a.subscribe_raw(view.id(), typeid(ShowAllSessions), [services, machine = args.machine](const void*, ui::App&) {
          api::ItemArgs all;
          all.machine = machine;
          all.local = std::holds_alternative<core::state::LocalTarget>(machine);
          all.services = services;
          services->open("graph", std::move(all));
        }));
    item->subscriptions.push_back(a.subscribe_raw(
        view.id(), typeid(OpenPaneTerminal), [services, machine = args.machine](const void* e, ui::App&) {
          const auto& o = *static_cast<const OpenPaneTerminal*>(e);
          services->go_to_window(machine, o.session, o.window);
        }));
    item->subscriptions.push_back(
        a.subscribe_raw(view.id(), typeid(OpenRemoteWindow), [services](const void* e, ui::App& app) {
          const auto& o = *static_cast<const OpenRemoteWindow*>(e);
          if (auto machine = machine_for_slug(services->model().machines.read(app), o.machine_slug))
            services->go_to_window(*machine, o.session, o.window);
        }));
    return item;
  });
}

}  // namespace varlith::graph
