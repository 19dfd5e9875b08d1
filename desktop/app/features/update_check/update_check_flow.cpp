#include "desktop/app/features/update_check/update_check_flow.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::app_update {

namespace kc = varlith::core;
using workspace::api::step_after;

namespace {

bool takes_release_candidates(ui::App& app) {
  auto running = kc::parse_release_version(kRunningVersion);
  return (running && running->rc) || settings(app).rcUpdates;
}

}  // namespace

void UpdateCheck::start(Host& h, bool manual) {
  if (!manual && h.own().extra_window()) return;
  if (std::holds_alternative<Updating>(h.own().chip())) return;
  // One check at a time: a second ask joins the one under way, and makes
  // its answer a manual one when it was.
  if (manual_) {
    *manual_ = *manual_ || manual;
    return;
  }
  manual_ = manual;
  h.run(step_after<Host>(update_check_job(takes_release_candidates(h.app())),
                                    [](Host& h2, UpdateCheckResult r) {
                                      auto& f = h2.flow();
                                      bool asked = std::exchange(f.manual_, std::nullopt).value_or(false);
                                      f.apply(h2, std::move(r), asked);
                                    }),
        [](Host& h2) { h2.flow().manual_.reset(); });
}

void UpdateCheck::apply(Host& h, UpdateCheckResult r, bool manual) {
  set_disabled_features(r.nudge.disable);
  AppUpdate& state = h.own().chip();
  if (!r.version) {
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) failures_++;
    if (manual) state = Failed{fmt::format("Could not check: {}", r.version.error().chain())};
    else state = std::monostate{};
  } else {
    failures_ = 0;
    const std::string& version = *r.version;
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

}  // namespace varlith::app_update
