/*
 * Makes the worker diff view available as a "diff" tab and as a window action. The action finds
 * the lead agent of the focused window and, if it works in a worktree, asks the services to open a
 * "diff" item with the machine and the agent's pane as scope. The registered maker turns those
 * arguments into a view entity wrapped in a DiffItem. When the view emits OpenReaderWindow, a
 * subscription held by the item sends the user to that session and window through the services.
 */
#include "desktop/app/views/diff/item.hpp"

#include <fmt/format.h>

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/diff/diff_view.hpp"
#include "desktop/app/workspace/api/machine_label.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"
#include "desktop/kit/prompt.hpp"

namespace varlith::diff {

namespace api = workspace::api;
namespace st = core::state;

namespace {

class DiffItem final : public api::Item {
 public:
  DiffItem(DiffViewEntity view, ui::App& app, st::SavedTarget machine, ui::Subscription reader)
      : view_(std::move(view)), app_(app), machine_(std::move(machine)), reader_(std::move(reader)) {}
  std::string title() const override {
    // Read from the entity at each call, so the title follows the view when another member of the
    // fan is chosen.
    const DiffView& v = view_.read(app_);
    return fmt::format("Changes · {} › {}", shown_text(v.machine_name), changes_tab_label(v));
  }
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus; }
  ui::Element render(api::ItemContext& cx) override { return render_diff_view(view_, cx.window, worker_state(cx)); }
  // Never saved: a worker's diff means nothing at the next start.
  std::optional<core::state::SavedTab> saved() const override { return std::nullopt; }

 private:
  // The worker's row in the agents' list, which the sidebar and the graph
  // show too: a pending prompt waits.
  std::optional<std::string> worker_state(api::ItemContext& cx) const {
    // Without a state from here, the header falls back to the done flag of the changes.
    if (!cx.services) return std::nullopt;
    const auto& rows = cx.services->model().agent_rows.read(app_).agent_rows;
    // The rows are grouped by machine, so the pane id is looked up only among the agents of this
    // item's machine.
    auto it = rows.find(machine_);
    if (it == rows.end()) return std::nullopt;
    const std::string& pane = view_.read(app_).pane;
    for (const auto& a : it->second)
      if (a.id == pane) return a.prompt ? std::string("waiting") : a.state;
    return std::nullopt;
  }

  DiffViewEntity view_;
  ui::App& app_;
  st::SavedTarget machine_;
  // Declared last and so destroyed first: the subscription goes before the item lets go of the
  // view it listens to.
  ui::Subscription reader_;
};

// What the worker in the focused view's active window changed in its
// worktree; nothing when that window's agent works in none.
void show_worker_changes(ui::App& app, api::Services& services) {
  auto focused = services.focused_view();
  // A focused view without a window index has no window to look up an agent in.
  if (!focused || !focused->window_index) return;
  const auto& m = services.model();
  auto here = services.this_machine();
  AgentTree tree{m.agent_rows.read(app), m.sessions.read(app), m.machines.read(app), m.graphs.read(app),
                 std::move(here.slug), std::move(here.name), nullptr};
  // The tree is only a lookup over the current model, built for this one call.
  auto lead = window_lead_pane(tree, focused->machine, focused->session, *focused->window_index);
  if (!lead || !lead->orch || lead->orch->worktree.empty()) return;
  api::ItemArgs args = api::machine_args(focused->machine);
  // The lead's pane id becomes the scope, which make_diff requires to be non-empty and passes on
  // as the pane to show.
  args.scope = lead->id;
  services.open("diff", std::move(args));
}

}  // namespace

void register_diff_item(ui::App& app) {
  // Builds the tab's item, or returns null when the window, the services, the executor or the pane
  // is missing.
  auto make_diff = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto* exec = a.try_global<UiExecutor>();
    if (!args.window || !args.services || !exec || !exec->exec || args.scope.empty()) return nullptr;
    // The callbacks below outlive this call, so they capture the window, executor and services
    // pointers and a copy of the machine, not the args reference. The objects behind those
    // pointers must live as long as the callbacks can run.
    ui::AppWindow* window = args.window;
    ui::Executor* ex = exec->exec;
    // The view gets its confirmation prompt as a callback, so it needs to know neither the window
    // nor the executor the prompt runs on.
    auto ask = [window, ex](std::string message, std::string detail) {
      return ui::prompt(*window, *ex, ui::PromptLevel::warning, std::move(message), std::move(detail),
                        {"Merge", "Cancel"});
    };
    auto view = new_diff_view(api::machine_label(*args.services, a, args.machine), args.services->connector_for(args.machine),
                              args.scope, a, *ex, ask);
    api::Services* services = args.services;
    auto reader = a.subscribe_raw(view.id(), typeid(OpenReaderWindow),
                                  [services, machine = args.machine](const void* e, ui::App&) {
                                    // The event arrives untyped. The cast holds because the
                                    // subscription names typeid(OpenReaderWindow), so the two
                                    // types must be changed together.
                                    auto& r = *static_cast<const OpenReaderWindow*>(e);
                                    services->go_to_window(machine, r.session, r.window);
                                  });
    return std::make_shared<DiffItem>(std::move(view), a, args.machine, std::move(reader));
  };
  api::register_window_action(app, std::string(::workspace::ShowWorkerChanges::action_name), show_worker_changes);
  api::register_item_kind(app, "diff",
                          {.make = make_diff,
                           .takes = api::takes_machine | api::takes_scope,
                           .title = [](const api::ItemKey& k, const std::string& machine, std::optional<std::int64_t>) {
                             // This title is made from the key alone, without a view, so it names
                             // the pane id where DiffItem::title uses the view's tab label.
                             return fmt::format("Changes · {} › {}", machine, clean_label(k.scope.value_or("")));
                           }});
}

}  // namespace varlith::diff
