/*
 * Test commands reach the workspace here in two ways: a handler added to `s.calls` that changes
 * it, and an `update` command that prints the state of its update check. The handler matches on
 * its own words and answers nullopt to the rest, or an empty string once it has acted. The read
 * takes the frame's `app_update` variant and turns it into an object that has a "state" key in
 * each case. Both lambdas hold the Seams by reference, so it has to outlive them.
 */
#include <nlohmann/json.hpp>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

namespace {

nlohmann::ordered_json update_json(const AppUpdate& u) {
  using nlohmann::ordered_json;
  return std::visit(
      [](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        // The branches must be `if constexpr`, as `version`, `phase` or `error` exist in some
        // alternatives only and a plain `if` would not compile. An alternative not named here
        // falls through to "none".
        if constexpr (std::is_same_v<T, update::Available>) return {{"state", "available"}, {"version", v.version}};
        else if constexpr (std::is_same_v<T, update::Required>)
          return {{"state", "required"}, {"version", v.version}, {"message", v.reason}};
        else if constexpr (std::is_same_v<T, update::Updating>) return {{"state", "installing"}, {"phase", v.phase}};
        else if constexpr (std::is_same_v<T, update::UpToDate>) return {{"state", "up-to-date"}};
        else if constexpr (std::is_same_v<T, update::Failed>) return {{"state", "failed"}, {"message", v.error}};
        else return {{"state", "none"}};
      },
      u);
}

}  // namespace

// The ghost shells tab as a terminal asks for it, and the app's update check.
void add_update_seams(Seams& s) {
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    // As a terminal's "Review ghost shells" asks: the tab opens at the next frame.
    if (a.size() == 2 && a[0] == "ghosts_request" && a[1] == "local") {
      s.with_workspace([](Workspace& ws, Cx& cx) {
        ws.group.ghosts_request = LocalTarget{};
        cx.notify();
      });
      return std::string();
    }
    if (a.size() == 2 && a[0] == "update_check" && (a[1] == "manual" || a[1] == "auto")) {
      // "manual" passes true and "auto" false; another second word is refused above and ends in
      // nullopt.
      s.with_workspace([&](Workspace& ws, Cx& cx) { start_update_check(ws, a[1] == "manual", cx); });
      return std::string();
    }
    return std::nullopt;
  });
  // {"update":{"app_update","failures","disabled"}}: the check's state as the window holds it.
  s.add("update", "", 0, 0, [&s](const ui::test::CommandLine&) -> std::string {
    auto e = s.workspace();
    if (!e) return "no workspace";
    Workspace& ws = const_cast<Workspace&>(e->read(s.app));
    say({{"update",
          {{"app_update", update_json(frame_of(ws).app_update)},
           {"failures", ws.update_check.failures()},
           {"disabled", disabled_features()}}}});
    return {};
  });
}

}  // namespace varlith::workspace::seams
