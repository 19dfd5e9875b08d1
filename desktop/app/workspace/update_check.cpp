// The window as the host of the desktop's own update check (the check is
// desktop/app/features/update_check), and the What's new tab it opens.
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/update_check.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/app/workspace/workspace_app.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

app_update::UpdateCheck& UpdateCheckPart::flow() { return w_.ws.update_check; }
bool UpdateCheckPart::extra_window() const { return w_.ws.extra_window; }
AppUpdate& UpdateCheckPart::chip() { return frame_of(w_.ws).app_update; }

void UpdateCheckPart::save_window() {
  save_window_placement(w_.ws);
  save_tabs(w_.ws, w_.cx);
}

bool UpdateCheckPart::used_before() const { return w_.ws.used_before; }

// Looks up the maker registered for "whats_new", builds the item and adds it as a new tab in
// front. With no such kind, or when the maker returns nothing, the tabs stay as they were.
void UpdateCheckPart::show_whats_new(std::vector<kc::feeds::Release> feed, const std::string& last_seen) {
  Workspace& ws = w_.ws;
  const api::MakeItem* make = api::item_kind(w_.app(), "whats_new");
  if (!make) return;
  const api::ItemKey key = api::item_key(w_.app(), "whats_new", {});
  api::ItemArgs args = item_args_of(ws, key);
  args.releases = std::move(feed);
  // An empty last_seen is not passed on, so the args keep what item_args_of gave them.
  if (!last_seen.empty()) args.last_seen = last_seen;
  auto item = (*make)(w_.app(), args);
  if (!item) return;
  ws.group.tabs.push_back(Tab{TabId{key}, SideItem{std::move(item), std::nullopt}});
  // The tab was just appended, so the last index is its own.
  activate_tab_at(ws, ws.group.tabs.size() - 1, w_.cx);
}

void start_update_check(Workspace& ws, bool manual, Cx& cx) {
  Hosted<app_update::UpdateCheckHost> h{ws, cx};
  ws.update_check.start(h, manual);
}

// Deferred, so the windows are listed when the callback runs, not at the call. The first window
// stands in when none is active; with no window at all nothing starts. The check counts as manual.
void check_updates_in_active_window(ui::App& app) {
  app.defer([](ui::App& a) {
    auto windows = a.windows();
    ui::AppWindow* pick = windows.empty() ? nullptr : windows.front();
    for (auto* w : windows)
      if (w->active()) pick = w;
    if (!pick) return;
    if (auto e = workspace_of(a, pick)) e->update(a, [](Workspace& ws, Cx& cx) { start_update_check(ws, true, cx); });
  });
}

}  // namespace varlith::workspace
