/*
 * Makes the changes view available as a workspace tab and as an action on the focused window. The
 * action hands the focused machine, session and window index to services.open, and the registered
 * factory builds the view from such arguments and wraps it in a ChangesItem. The factory also
 * subscribes to the view's NotesToCompose events and passes their text to put_notes_in_draft for
 * the same window.
 */
#include "desktop/app/views/changes/item.hpp"

#include <fmt/format.h>

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/agent_text.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/changes/changes_view.hpp"
#include "desktop/app/workspace/api/machine_label.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"

namespace varlith::changes {

namespace api = workspace::api;
namespace st = core::state;

namespace {

// Holds the view together with its notes subscription, so notes are forwarded for as long as the
// tab's item exists. The app is held by reference and must outlive the item.
class ChangesItem final : public api::Item {
 public:
  ChangesItem(ChangesViewEntity view, ui::App& app, ui::Subscription notes)
      : view_(std::move(view)), app_(app), notes_(std::move(notes)) {}
  std::string title() const override {
    const ChangesView& v = view_.read(app_);
    // The pane is unknown until a read has found it, so the title shows the session at first.
    return fmt::format("Changes · {} › {}", shown_text(v.machine_name), shown_text(v.pane.empty() ? v.session : v.pane));
  }
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_changes_view(view_, cx.window); }
  // Never saved: a pane's changes are read afresh when asked for.
  std::optional<core::state::SavedTab> saved() const override { return std::nullopt; }
  // Rereads into the same view, so notes not yet sent stay.
  void asked_again() override {
    view_.update(app_, [](ChangesView& v, Cx& cx) { refresh_changes(v, cx); });
  }

 private:
  ChangesViewEntity view_;
  ui::App& app_;
  ui::Subscription notes_;
};

// The changes tab of the focused view's active window: read again when it
// is open, else opened.
void show_changes(ui::App&, api::Services& services) {
  // Without a focused view, or a window index in it, the action does nothing.
  auto focused = services.focused_view();
  if (!focused || !focused->window_index) return;
  api::ItemArgs args = api::machine_args(focused->machine);
  args.scope = focused->session;
  args.window_index = *focused->window_index;
  services.open("changes", std::move(args));
}

}  // namespace

void register_changes_item(ui::App& app) {
  auto make_changes = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto* exec = a.try_global<UiExecutor>();
    // Refuses incomplete arguments with a null handle. The negative check has to come before the
    // cast below, where -1 would become a huge unsigned index.
    if (!args.services || !exec || !exec->exec || args.scope.empty() || !args.window_index || *args.window_index < 0)
      return nullptr;
    auto window = static_cast<std::uint64_t>(*args.window_index);
    auto view = new_changes_view(api::machine_label(*args.services, a, args.machine), args.scope, window,
                                 args.services->connector_for(args.machine), a, *exec->exec);
    api::Services* services = args.services;
    // The callback gets a weak handle, so the subscription does not itself keep the view alive.
    auto weak = view.downgrade();
    auto notes = a.subscribe_raw(
        view.id(), typeid(NotesToCompose),
        [services, weak, machine = args.machine, session = args.scope, window](const void* e, ui::App& app) {
          // Looked up when the notes are sent, not when the tab opens, because the first read
          // fills it in later. It stays empty if the view is gone or no pane was found.
          std::string pane;
          if (auto v = weak.upgrade()) pane = v->read(app).pane;
          services->put_notes_in_draft(machine, session, static_cast<std::int64_t>(window), pane,
                                       static_cast<const NotesToCompose*>(e)->text);
        });
    return std::make_shared<ChangesItem>(std::move(view), a, std::move(notes));
  };
  api::register_window_action(app, std::string(::workspace::ShowChanges::action_name), show_changes);
  api::register_item_kind(app, "changes",
                          {.make = make_changes,
                           .takes = api::takes_machine | api::takes_scope | api::takes_window,
                           .title = [](const api::ItemKey& k, const std::string& machine, std::optional<std::int64_t>) {
                             // Built from the key alone, without a view, so it names the session
                             // and not the pane.
                             return fmt::format("Changes · {} › {}", machine, clean_label(k.scope.value_or("")));
                           }});
}

}  // namespace varlith::changes
