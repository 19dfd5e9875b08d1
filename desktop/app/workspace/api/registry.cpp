/*
 * Holds what views register for the workspace's windows in a single app global: lists of makers, a
 * map of named actions and one optional window strip. Registering appends to a list, or replaces
 * the action of the same name or the strip. The maker lists are handed out as copies, while an
 * action or the strip is handed out as a pointer into the global. The count of running view jobs
 * lives outside it, shared by the whole process.
 */
#include "desktop/app/workspace/api/pane_decoration.hpp"
#include "desktop/app/workspace/api/modal.hpp"
#include "desktop/app/workspace/api/panel.hpp"
#include "desktop/app/workspace/api/status_item.hpp"
#include "desktop/app/workspace/api/strip.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"
#include "desktop/app/workspace/api/window_strip.hpp"

#include <chrono>
#include <map>

namespace varlith::workspace::api {

namespace {
struct Docked {
  std::vector<MakePanel> panels;
  std::vector<MakeStatusItem> status_items;
  std::vector<MakeStrip> strips;
  std::vector<MakePaneDecoration> decorations;
  std::vector<MakeModal> modals;
  std::map<std::string, WindowAction, std::less<>> actions;
  std::optional<WindowStrip> window_strip;
};
Docked& docked(ui::App& app) {
  // Readers come through here too, so asking before anything is registered creates the global and
  // gives empty lists.
  if (!app.try_global<Docked>()) app.set_global(Docked{});
  return *app.try_global<Docked>();
}
}  // namespace

void register_panel(ui::App& app, MakePanel make) { docked(app).panels.push_back(std::move(make)); }
// The copy lets a caller keep walking its list even if a maker registers another panel meanwhile.
std::vector<MakePanel> panel_makers(ui::App& app) { return docked(app).panels; }

void register_status_item(ui::App& app, MakeStatusItem make) { docked(app).status_items.push_back(std::move(make)); }
std::vector<MakeStatusItem> status_item_makers(ui::App& app) { return docked(app).status_items; }

std::atomic<std::size_t>& internal::view_jobs_counter() {
  // A function-local static gives every template instance of the job await the same counter; it is
  // atomic so that changes from different threads are not lost.
  static std::atomic<std::size_t> n{0};
  return n;
}

void register_strip(ui::App& app, MakeStrip make) { docked(app).strips.push_back(std::move(make)); }
std::vector<MakeStrip> strip_makers(ui::App& app) { return docked(app).strips; }

void register_pane_decoration(ui::App& app, MakePaneDecoration make) {
  docked(app).decorations.push_back(std::move(make));
}
std::vector<MakePaneDecoration> pane_decoration_makers(ui::App& app) { return docked(app).decorations; }
void register_modal(ui::App& app, MakeModal make) { docked(app).modals.push_back(std::move(make)); }
std::vector<MakeModal> modal_makers(ui::App& app) { return docked(app).modals; }
void register_window_strip(ui::App& app, WindowStrip strip) { docked(app).window_strip = std::move(strip); }
const WindowStrip* window_strip(ui::App& app) {
  auto& strip = docked(app).window_strip;
  // The pointer refers to the stored strip, so a later registration changes what it shows.
  return strip ? &*strip : nullptr;
}

void register_window_action(ui::App& app, std::string name, WindowAction run) {
  // Registering a name again replaces its action instead of keeping the first.
  docked(app).actions.insert_or_assign(std::move(name), std::move(run));
}
const WindowAction* find_window_action(ui::App& app, std::string_view name) {
  auto& actions = docked(app).actions;
  auto it = actions.find(name);
  return it == actions.end() ? nullptr : &it->second;
}
std::vector<std::string> window_action_names(ui::App& app) {
  std::vector<std::string> out;
  for (auto& [name, _] : docked(app).actions) out.push_back(name);
  return out;
}


std::int64_t Services::now_ms() const {
  // This is wall-clock time, which can jump when the system clock is set.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varlith::workspace::api
