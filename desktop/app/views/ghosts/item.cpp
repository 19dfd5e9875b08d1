/*
 * Makes the ghost shells page available as a kind of tab. The registered maker reads how often the
 * page was opened, names the machine and creates the view, whose first scan starts at once;
 * GhostsItem then wraps that view and hands the tab its title, focus and content. The view's own
 * state is the source for all three.
 */
#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/ghosts/ghosts_view.hpp"
#include "desktop/app/workspace/api/item.hpp"

namespace varlith::ghosts {

namespace {

class GhostsItem final : public api::Item {
 public:
  // The app is held by reference and must outlive the item.
  GhostsItem(GhostsEntity view, ui::App& app) : view_(std::move(view)), app_(app) {}
  std::string title() const override { return "Ghost shells · " + view_.read(app_).s.machine_name; }
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_ghosts(view_, cx.window); }

 private:
  GhostsEntity view_;
  ui::App& app_;
};

// A remote target uses its saved name. Any other is looked up among the known machines, and an
// unknown one or an empty hostname falls back to the fixed text.
std::string display_name(ui::App& app, const api::ItemArgs& args) {
  if (auto* r = std::get_if<core::state::RemoteTarget>(&args.machine)) return clean_label(r->name);
  if (args.services) {
    const auto& known = args.services->model().machines.read(app).machines;
    if (auto it = known.find(args.machine); it != known.end() && !it->second.hostname.empty())
      return clean_label(it->second.hostname);
  }
  return "This machine";
}

}  // namespace

void register_ghosts_item(ui::App& app) {
  auto make_ghosts = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    // The explanation opens by itself on the first three openings.
    bool explain = settings(a).ghostIntroSeen < 3;
    // The count is read before it is raised, so counts of 0, 1 and 2 open the explanation.
    bump_ghost_intro_seen(a);
    auto view = new_ghosts_view(a, args.services, args.window, args.machine, display_name(a, args), explain);
    return std::make_shared<GhostsItem>(std::move(view), a);
  };
  api::register_item_kind(app, "ghosts",
                          {.make = make_ghosts,
                           .takes = api::takes_machine,
                           .title = [](const api::ItemKey&, const std::string& machine, std::optional<std::int64_t>) {
                             return "Ghost shells · " + machine;
                           }});
}

}  // namespace varlith::ghosts
