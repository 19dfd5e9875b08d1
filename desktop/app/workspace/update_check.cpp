// The desktop's own update check: the channel's newest version and the
// server's nudge read from the download server, folded into the window's
// update chip and the features the server switches off.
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

// A version text is a line; a nudge a small record. Anything longer is not
// what the server is meant to hold.
constexpr std::uint64_t kVersionLimit = 64;
constexpr std::uint64_t kNudgeLimit = 64 * 1024;

kc::Task<kc::Result<std::string>> read_version(bool rc) {
  auto u = kc::download_url(rc ? "apps/desktop/rc/version.txt" : "apps/desktop/latest/version.txt");
  if (!u) co_return kc::fail(u.error());
  kc::HttpRequest rq;
  rq.url = std::move(*u);
  rq.body_limit = kVersionLimit;
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(r.error());
  // A redirect is an answer like any other outside 2xx: never followed.
  if (r->status < 200 || r->status > 299) co_return kc::fail(kc::status_error(r->status));
  if (r->body_error) co_return kc::fail(*r->body_error);
  std::string text(kc::trim_unicode_space(kc::utf8_lossy(r->body)));
  if (!kc::parse_release_version(text)) co_return kc::fail(kc::not_a_version(text));
  co_return text;
}

kc::Task<kc::feeds::Nudge> read_nudge() {
  auto u = kc::download_url("apps/desktop/latest/nudge.json");
  if (!u) co_return kc::feeds::Nudge{};
  kc::HttpRequest rq;
  rq.url = std::move(*u);
  rq.body_limit = kNudgeLimit;
  auto r = co_await kc::http_send(std::move(rq));
  if (!r || r->body_error) co_return kc::feeds::Nudge{};
  co_return kc::answers::nudge_answer(r->status, r->body);
}

bool takes_release_candidates(ui::App& app) {
  auto running = kc::parse_release_version(kRunningVersion);
  return (running && running->rc) || settings(app).rcUpdates;
}

}  // namespace

kc::Task<UpdateCheckResult> update_check_job(bool rc) {
  // Each read awaited on its own line: g++ 12 mislays temporaries of a
  // co_await inside a braced initializer.
  kc::Result<std::string> version = co_await read_version(rc);
  kc::feeds::Nudge nudge = co_await read_nudge();
  co_return UpdateCheckResult{std::move(version), std::move(nudge)};
}

std::chrono::seconds update_check_wait(std::uint32_t failures) {
  static constexpr int hours[] = {1, 1, 2, 4, 6};
  return std::chrono::hours(hours[std::min<std::uint32_t>(failures, 4)]);
}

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

kc::Task<kc::Result<std::vector<kc::feeds::Release>>> changelog_task(bool rc) {
  auto u = kc::download_url(rc ? "changelog/desktop-rc.json" : "changelog/desktop.json");
  if (!u) co_return kc::fail(u.error());
  co_return co_await kc::fetch_changelog(std::move(*u));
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
  ws.tabs.push_back(Tab{TabId{key}, SideItem{std::move(item), std::nullopt}});
  activate_tab_at(ws, ws.tabs.size() - 1, cx);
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
