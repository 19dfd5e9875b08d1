/*
 * Runs the desktop's update check, the installation of a newer version and the What's new tab as
 * steps of a window. Slow work goes out through `h.run`, and its answer comes back in a later step
 * with a Host of its own, where the chip, the failure count or the settings change. A check goes
 * from `start` to `apply`; a click on the chip goes through `install` to `installed`, which starts
 * the new version and quits. `manual_` keeps checks from overlapping, and an `Updating` chip keeps
 * a new check from starting during an install.
 */
#include "desktop/app/features/update_check/update_check_flow.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/core/flows/update.hpp"

namespace varlith::app_update {

namespace kc = varlith::core;
using namespace std::chrono_literals;

// The failure count is read in the same step that starts a check, so the wait follows the checks
// already answered: 0 or 1 failures wait 1 h, 2 wait 2 h, 3 wait 4 h, 4 or more wait 6 h. With the
// setting off the loop still ticks, so switching it on takes effect at the next round. It ends
// once the window can no longer be entered.
ui::Task auto_checks(ui::Executor& exec, workspace::api::InWindow<UpdateCheckHost> in_window) {
  co_await exec.sleep(30s);
  for (;;) {
    std::uint32_t failures = 0;
    if (!in_window([&](Host& h) {
          if (settings(h.app()).autoUpdate) h.flow().start(h, false);
          failures = h.flow().failures();
        }))
      co_return;
    co_await exec.sleep(update_check_wait(failures));
  }
}

ui::Task whats_new_at_start(ui::Executor& exec, workspace::api::InWindow<UpdateCheckHost> in_window) {
  co_await exec.sleep(2s);
  in_window([](Host& h) { h.flow().check_whats_new(h); });
}
using workspace::api::step_after;

namespace {

// A running release candidate stays on the candidate channel whatever the setting says. A plain
// version such as 0.2.0, or one that does not parse, leaves the choice to the setting.
bool takes_release_candidates(ui::App& app) {
  auto running = kc::parse_release_version(kRunningVersion);
  return (running && running->rc) || settings(app).rcUpdates;
}

// The window's log, where the update's steps are told.
constexpr std::string_view kWindowLog = "varlith_terminal::workspace";

kc::Task<kc::Result<std::filesystem::path>> install_update_job(std::string version, kc::UpdateProgress progress) {
  // A build tree is never replaced: find_update_target refuses it.
  auto target = kc::find_update_target();
  if (!target) co_return kc::fail(target.error());
  co_return co_await kc::self_update(std::move(*target), std::move(version), std::move(progress));
}

}  // namespace

void UpdateCheck::start(Host& h, bool manual) {
  // Only automatic asks are dropped in an extra window; a manual one is carried out there too.
  if (!manual && h.own().extra_window()) return;
  // `apply` replaces the chip without looking at what it holds, so a check begun now would wipe
  // out the install's progress.
  if (std::holds_alternative<Updating>(h.own().chip())) return;
  // One check at a time: a second ask joins the one under way, and makes
  // its answer a manual one when it was.
  if (manual_) {
    *manual_ = *manual_ || manual;
    return;
  }
  // Holds three states: empty for no check, false for an automatic one under way, true once a
  // person has asked. Both callbacks below empty it; left set, it would make later asks join a
  // check that is gone.
  manual_ = manual;
  h.run(step_after<Host>(update_check_job(takes_release_candidates(h.app())),
                                    [](Host& h2, UpdateCheckResult r) {
                                      auto& f = h2.flow();
                                      // The flag is read when the answer arrives, not when the
                                      // check began, so a manual ask that joined midway still gets
                                      // its answer shown.
                                      bool asked = std::exchange(f.manual_, std::nullopt).value_or(false);
                                      f.apply(h2, std::move(r), asked);
                                    }),
        [](Host& h2) { h2.flow().manual_.reset(); });
}

// The nudge's disabled features are taken over before the version is looked at, since the two
// reads fail independently of each other.
void UpdateCheck::apply(Host& h, UpdateCheckResult r, bool manual) {
  set_disabled_features(r.nudge.disable);
  AppUpdate& state = h.own().chip();
  if (!r.version) {
    // Stops at the maximum, as wrapping to 0 would bring the wait back down to 1 h.
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) failures_++;
    // An automatic check that fails clears the chip without a word, even one that offered a
    // release; only a person who asked is told why.
    if (!manual) state = std::monostate{};
    else if (!kc::download_server_named()) state = NotConfigured{};
    else state = Failed{fmt::format("Could not check: {}", r.version.error().chain())};
  } else {
    failures_ = 0;
    const std::string& version = *r.version;
    // The comparison yields an optional, and `== true` makes a version that does not parse count
    // as not newer. The order matters: running 0.2.0 with a minimum of 0.3.0 and a newest of 0.4.0
    // gives Required, not Available, and it names 0.4.0, the version that will be installed.
    if (!r.nudge.minVersion.empty() && version_is_newer(r.nudge.minVersion, kRunningVersion) == true)
      state = Required{version, r.nudge.message};
    else if (version_is_newer(version, kRunningVersion) == true)
      state = Available{version};
    else if (manual)
      state = UpToDate{};
    else
      state = std::monostate{};
  }
  h.notify();
}

void UpdateCheck::chip_clicked(Host& h) {
  AppUpdate& s = h.own().chip();
  if (std::holds_alternative<UpToDate>(s) || std::holds_alternative<NotConfigured>(s) ||
      std::holds_alternative<Failed>(s)) {
    s = std::monostate{};
    h.notify();
  } else if (auto* r = std::get_if<Required>(&s)) {
    // Copied first, because the assignment to `s` destroys the Required that `r` points into.
    std::string v = r->version;
    s = Available{v};
    install(h, v);
  } else if (auto* a = std::get_if<Available>(&s)) {
    // `install` takes the version by value, so it has its own copy before it overwrites the chip
    // that `a` points into.
    install(h, a->version);
  }
}

void UpdateCheck::install(Host& h, std::string version) {
  h.own().chip() = Updating{"downloading"};
  h.notify();
  // Each phase word comes from kelm-net; the result, posted after them,
  // settles the state, so a word never overwrites it.
  kc::UpdateProgress progress = [post = h.poster()](std::string_view word) {
    // The word is only a view, so its text is copied into the posted step, which may run after the
    // view has ended.
    post([phase = std::string(word)](Host& h2) {
      AppUpdate& s = h2.own().chip();
      if (!std::holds_alternative<Updating>(s)) return;
      s = Updating{phase};
      h2.notify();
    });
  };
  h.run(step_after<Host>(install_update_job(version, std::move(progress)),
                         [version](Host& h2, kc::Result<std::filesystem::path> r) {
                           h2.flow().installed(h2, version, std::move(r));
                         }),
        [](Host&) {});
}

void UpdateCheck::installed(Host& h, const std::string& version, kc::Result<std::filesystem::path> r) {
  AppUpdate& state = h.own().chip();
  if (!r) {
    std::string error = r.error().chain();
    log(Level::Warn, kWindowLog, fmt::format("update to {}: {}", version, error));
    state = Failed{error};
    h.notify();
    return;
  }
  log_info(kWindowLog, fmt::format("updated to {}; starting {}", version, r->string()));
  h.own().save_window();
  // By now the new version is in place and only its start can fail. The app then keeps running,
  // and the chip asks the person to start it by hand.
  if (auto started = kc::start_detached(*r); !started) {
    state = Failed{fmt::format("Installed {}; start it again yourself ({})", version, started.error().chain())};
    h.notify();
    return;
  }
  // Quitting saves every window, this one included: not from inside its update.
  h.app().defer([](ui::App& a) { a.quit(); });
}

void UpdateCheck::check_whats_new(Host& h) {
  if (h.own().extra_window()) return;
  const auto& s = settings(h.app());
  std::string running(kRunningVersion), seen = s.lastSeenVersion;
  // No version seen on a machine where the desktop has run before is not a first start: it goes on
  // to the feed with an empty `seen`.
  if (seen.empty() && !h.own().used_before()) {
    update_settings(h.app(), [&](core::state::Settings& x) { x.lastSeenVersion = running; });
    return;
  }
  // Seen 0.1.0 and running 0.2.0 goes on; seen 0.2.0 stops here, and so does a seen version that
  // does not parse.
  if (!seen.empty() && version_is_newer(running, seen) != true) return;
  bool rc = running.find("-rc.") != std::string::npos || s.rcUpdates;
  // A feed that cannot be read opens nothing and records nothing: the next
  // start tries again.
  h.run(step_after<Host>(changelog_task(rc),
                         [seen, running](Host& h2, kc::Result<std::vector<kc::feeds::Release>> r) {
                           if (r) h2.flow().open_whats_new(h2, std::move(*r), seen, running);
                         }),
        [](Host&) {});
}

void UpdateCheck::open_whats_new(Host& h, std::vector<kc::feeds::Release> feed, const std::string& last_seen,
                                 const std::string& running) {
  // Recorded before the feed is searched, so a version with no releases to list is not looked up
  // again at the next start.
  set_last_seen_version(h.app(), running);
  if (kc::releases_between(feed, last_seen, running).empty()) return;
  h.own().show_whats_new(std::move(feed), last_seen);
}

}  // namespace varlith::app_update
