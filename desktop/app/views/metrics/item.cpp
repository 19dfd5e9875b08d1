/*
 * Offers the metrics view as a workspace tab and through a window action. The action picks a
 * machine and asks the services to open the kind "metrics"; the factory registered for that kind
 * then builds the view, subscribes to its review event and hands both to the item that draws them.
 * The event leaves again through the services, as a request to open "ghosts" for the same machine.
 */
#include "desktop/app/views/metrics/item.hpp"

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/views/metrics/metrics_view.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"

namespace varlith::metrics {

namespace api = workspace::api;

namespace {

class MetricsItem final : public api::Item {
 public:
  MetricsItem(MetricsViewEntity view, ui::App& app, ui::Subscription review)
      : view_(std::move(view)), app_(app), review_(std::move(review)) {}
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_metrics_view(view_, cx.window); }

 private:
  MetricsViewEntity view_;
  ui::App& app_;
  ui::Subscription review_;
};

// The metrics of the focused session's machine, else of this one.
void show_metrics(ui::App&, api::Services& services) {
  auto s = services.focused_session();
  services.open("metrics", api::machine_args(s ? s->first : core::state::SavedTarget{core::state::LocalTarget{}}));
}

}  // namespace

void register_metrics_item(ui::App& app) {
  auto make_metrics = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto* exec = a.try_global<UiExecutor>();
    // No item is made without services or a usable executor; both are dereferenced below, so this
    // check has to come first.
    if (!args.services || !exec || !exec->exec) return nullptr;
    api::Services* services = args.services;
    auto view = new_metrics_view(api::machine_label_of(args, a), services->connector_for(args.machine), a, *exec->exec,
                                 args.window);
    // The handler runs long after this call, so it takes its own copy of the machine instead of a
    // reference to args. The services are held by plain pointer and must outlive the subscription.
    auto review = a.subscribe_raw(view.id(), typeid(ReviewGhostShells), [services, machine = args.machine](const void*, ui::App&) {
      api::ItemArgs ghosts;
      ghosts.machine = machine;
      ghosts.local = std::holds_alternative<core::state::LocalTarget>(machine);
      ghosts.services = services;
      services->open("ghosts", std::move(ghosts));
    });
    // The item takes over the subscription along with the view, so the handler lasts as long as
    // the tab's item does.
    return std::make_shared<MetricsItem>(std::move(view), a, std::move(review));
  };
  api::register_window_action(app, std::string(::workspace::ShowMetrics::action_name), show_metrics);
  api::register_item_kind(app, "metrics", api::kind_of_one_machine<core::state::tab::Metrics>(make_metrics, "Metrics"));
}

}  // namespace varlith::metrics
