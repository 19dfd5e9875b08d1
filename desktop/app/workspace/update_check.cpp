// The desktop's own update check on the window: one check at a time, its
// answer folded into the window's update chip and the features the server
// switches off (the reads are desktop/app/features/update_check's).
#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

bool takes_release_candidates(ui::App& app) {
  auto running = kc::parse_release_version(kRunningVersion);
  return (running && running->rc) || settings(app).rcUpdates;
}

}  // namespace

void start_update_check(Workspace& ws, bool manual, Cx& cx) {
  if (!manual && ws.extra_window) return;
  if (std::holds_alternative<update::Updating>(frame_of(ws).app_update)) return;
  // One check at a time: a second ask joins the one under way, and makes
  // its answer a manual one when it was.
  if (ws.update_check_manual) {
    *ws.update_check_manual = *ws.update_check_manual || manual;
    return;
  }
  ws.update_check_manual = manual;
  run_job_or_dropped(
      ws, cx, update_check_job(takes_release_candidates(cx.app())),
      [](Workspace& w, UpdateCheckResult r, Cx& c) {
        bool asked = std::exchange(w.update_check_manual, std::nullopt).value_or(false);
        apply_update_check(w, std::move(r), asked, c);
      },
      [](Workspace& w, Cx&) { w.update_check_manual.reset(); });
}

void apply_update_check(Workspace& ws, UpdateCheckResult r, bool manual, Cx& cx) {
  set_disabled_features(r.nudge.disable);
  AppUpdate& state = frame_of(ws).app_update;
  if (!r.version) {
    if (ws.update_check_failures < std::numeric_limits<std::uint32_t>::max()) ws.update_check_failures++;
    if (manual) state = update::Failed{fmt::format("Could not check: {}", r.version.error().chain())};
    else state = std::monostate{};
  } else {
    ws.update_check_failures = 0;
    const std::string& version = *r.version;
    if (!r.nudge.minVersion.empty() && version_is_newer(r.nudge.minVersion, kRunningVersion) == true)
      state = update::Required{version, r.nudge.message};
    else if (version_is_newer(version, kRunningVersion) == true)
      state = update::Available{version};
    else if (manual)
      state = update::UpToDate{};
    else
      state = std::monostate{};
  }
  cx.notify();
}

void open_whats_new(Workspace& ws, std::vector<kc::feeds::Release> feed, const std::string& last_seen,
                    const std::string& running, Cx& cx) {
  set_last_seen_version(cx.app(), running);
  if (kc::releases_between(feed, last_seen, running).empty()) return;
  const api::MakeItem* make = api::item_kind(cx.app(), "whats_new");
  if (!make) return;
  const api::ItemKey key = api::item_key(cx.app(), "whats_new", {});
  api::ItemArgs args = item_args_of(ws, key);
  args.releases = std::move(feed);
  if (!last_seen.empty()) args.last_seen = last_seen;
  auto item = (*make)(cx.app(), args);
  if (!item) return;
  ws.group.tabs.push_back(Tab{TabId{key}, SideItem{std::move(item), std::nullopt}});
  activate_tab_at(ws, ws.group.tabs.size() - 1, cx);
}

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
