/*
 * Puts a graph view into the workspace as a tab that can be opened, saved, restored and titled.
 * The maker registered for the kind builds the view, wraps it in an item and hangs each
 * subscription on that item, so they live as long as the tab. Agents flow in through the
 * workspace's GraphInput event, filtered by machine. Requests flow out as typed events of the
 * view, which small handlers turn into service calls on the tab's machine.
 */
#include "desktop/app/views/graph/item.hpp"

#include <fmt/format.h>

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"

namespace varlith::graph {

namespace api = workspace::api;
namespace st = core::state;
namespace events = workspace::events;

namespace {

// Adapts one view to what the workspace asks of a tab. It keeps no copy of the view's scope and
// reads it when asked.
class GraphItem final : public api::Item {
 public:
  GraphItem(GraphViewEntity view, ui::App& app, core::state::SavedTarget machine)
      : view_(std::move(view)), app_(app), machine_(std::move(machine)) {}
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_graph_page(view_, cx.window); }
  std::optional<core::state::SavedTab> saved() const override {
    // Read at the time of saving, so the saved tab has the window the view is narrowed to now, not
    // the one it was opened with.
    const GraphView& v = view_.read(app_);
    return core::state::saved_tab(core::state::tab::Graph{machine_, v.session_name, v.window_scope});
  }
  void show_window(std::optional<std::int64_t> window) override {
    view_.update(app_, [&](GraphView& v, Cx& cx) { show_graph_window(v, window, cx); });
  }
  const GraphViewEntity& view() const { return view_; }
  std::vector<ui::Subscription> subscriptions;

 private:
  GraphViewEntity view_;
  ui::App& app_;
  core::state::SavedTarget machine_;
};

// One handler per request of the view, each acting on the tab's machine.
template <class E, class F>
ui::Subscription on_request(ui::App& a, const GraphViewEntity& view, F handle) {
  // The event arrives untyped; subscribing by typeid(E) is what makes the cast to E right, so both
  // must name the same type.
  return a.subscribe_raw(view.id(), typeid(E),
                         [handle = std::move(handle)](const void* e, ui::App&) { handle(*static_cast<const E*>(e)); });
}

// Every agent of the focused session's machine, else of this one.
void show_all_agents(ui::App&, api::Services& services) {
  auto s = services.focused_session();
  services.open("graph", api::machine_args(s ? s->first : st::SavedTarget{st::LocalTarget{}}));
}

}  // namespace

std::optional<GraphViewEntity> graph_view_of(const api::ItemHandle& item) {
  if (auto* g = dynamic_cast<GraphItem*>(item.get())) return g->view();
  return std::nullopt;
}

void register_graph_item(ui::App& app, ConversationFactory conversations) {
  auto make_graph = [conversations](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto* exec = a.try_global<UiExecutor>();
    // Without services or an executor the view could not be connected, so the maker gives a null
    // handle instead of an item.
    if (!args.services || !exec || !exec->exec) return nullptr;
    api::Services* services = args.services;
    auto view = new_graph_view(api::machine_label_of(args, a), args.scope, args.graph_window,
                               services->connector_for(args.machine), a, *exec->exec, args.window);
    view.update(a, [&](GraphView& v, Cx&) {
      v.is_local = args.local;
      v.conversations = conversations;
    });
    auto item = std::make_shared<GraphItem>(view, a, args.machine);
    // The item holds the view strongly and the input subscription only weakly, so a workspace
    // event does not keep a closed tab's view alive.
    auto weak = view.downgrade();
    const core::state::SavedTarget machine = args.machine;
    auto& subs = item->subscriptions;
    subs.push_back(a.subscribe_raw(
        services->model().events.id(), typeid(events::GraphInput), [weak, machine](const void* e, ui::App& app) {
          const auto& in = *static_cast<const events::GraphInput*>(e);
          // An input for another machine's graph is dropped, so tabs of two machines do not
          // overwrite each other.
          if (in.machine != machine) return;
          weak.update(app, [&](GraphView& v, Cx& cx) { set_graph_input(v, in.own_slug, in.agents, cx); });
        }));
    // Opens another kind on the same machine. An empty scope with "graph" is the page of every
    // session; "diff" takes a pane as its scope.
    auto open = [services, machine](std::string_view kind, std::string scope) {
      api::ItemArgs to;
      to.machine = machine;
      to.local = std::holds_alternative<core::state::LocalTarget>(machine);
      to.scope = std::move(scope);
      to.services = services;
      services->open(kind, std::move(to));
    };
    subs.push_back(on_request<ShowAllSessions>(a, view, [open](const ShowAllSessions&) { open("graph", ""); }));
    subs.push_back(on_request<ShowChanges>(a, view, [open](const ShowChanges& o) { open("diff", o.pane); }));
    // The item outlives none of its subscriptions, so they may name it.
    const api::Item* self = item.get();
    subs.push_back(on_request<ScopeChanged>(
        a, view, [services, self](const ScopeChanged& o) { services->save_window_scope(*self, o.window); }));
    subs.push_back(on_request<OpenPaneTerminal>(a, view, [services, machine](const OpenPaneTerminal& o) {
      services->open_session(machine, o.session, o.window, o.pane, o.alt);
    }));
    subs.push_back(on_request<OpenRemoteWindow>(a, view, [services](const OpenRemoteWindow& o) {
      // A slug that gives no machine drops the request.
      if (auto there = services->machine_ref_for_slug(o.machine_slug)) services->go_to_window(*there, o.session, o.window);
    }));
    subs.push_back(on_request<ReleaseElsewhere>(a, view, [services, machine](const ReleaseElsewhere& o) {
      services->let_worker_go(machine, o.node, o.parent);
    }));
    subs.push_back(on_request<OpenHandoffDocument>(
        a, view, [services, machine](const OpenHandoffDocument& o) { services->show_sent_document(machine, o.doc); }));
    return item;
  };
  api::register_window_action(app, std::string(::workspace::ShowAllAgents::action_name), show_all_agents);
  api::register_item_kind(
      app, "graph",
      {.make = make_graph,
       .takes = api::takes_machine | api::takes_scope,
       .save = [](const api::ItemKey& k) -> std::optional<st::SavedTab> {
         // The key has no window, so none is saved. A missing machine counts as the local one.
         return st::saved_tab(st::tab::Graph{k.machine.value_or(st::LocalTarget{}), k.scope.value_or(""), std::nullopt});
       },
       .restore = [](const st::SavedTab& s) -> std::optional<api::ItemArgs> {
         auto t = st::saved_tab_as<st::tab::Graph>(s);
         if (!t) return std::nullopt;
         api::ItemArgs args = api::machine_args(t->target);
         args.scope = t->session;
         args.graph_window = t->window;
         return args;
       },
       .title = [](const api::ItemKey& k, const std::string& machine, std::optional<std::int64_t> window) {
         std::string s = "Agents · " + machine;
         // The title grows with the scope: "Agents · mac", then a session, then " › 3" for window
         // 3. A window without a session is left out.
         if (!k.scope || k.scope->empty()) return s;
         s += " › " + clean_label(*k.scope);
         if (window) s += fmt::format(" › {}", *window);
         return s;
       }});
}

}  // namespace varlith::graph
