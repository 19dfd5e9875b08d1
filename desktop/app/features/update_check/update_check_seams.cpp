/*
 * Lets desk-workspace start an update check and read its state. The call goes through the same
 * `start` as the window's own checks, so joining and refusing work alike. The `update` read
 * gathers the chip, the failure count and the disabled features in one step of the window, so the
 * three belong to the same moment.
 */
#include "desktop/app/features/update_check/update_check_seams.hpp"

#include "desktop/app/features/update_check/update_check_flow.hpp"
#include "desktop/app/shell/features.hpp"

namespace varlith::app_update {

namespace {

using nlohmann::ordered_json;

// The state names are a vocabulary of their own: `Updating` reads as "installing", and an empty
// chip, the last branch, as "none". The reason of Required and the error of Failed both appear
// under "message".
ordered_json update_json(const AppUpdate& u) {
  return std::visit(
      [](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Available>) return {{"state", "available"}, {"version", v.version}};
        else if constexpr (std::is_same_v<T, Required>)
          return {{"state", "required"}, {"version", v.version}, {"message", v.reason}};
        else if constexpr (std::is_same_v<T, Updating>) return {{"state", "installing"}, {"phase", v.phase}};
        else if constexpr (std::is_same_v<T, UpToDate>) return {{"state", "up-to-date"}};
        else if constexpr (std::is_same_v<T, NotConfigured>) return {{"state", "not-configured"}};
        else if constexpr (std::is_same_v<T, Failed>) return {{"state", "failed"}, {"message", v.error}};
        else return {{"state", "none"}};
      },
      u);
}

}  // namespace

void add_update_check_seams(workspace::api::seams::Host& s) {
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    // Another name, another count of words or another mode gives nullopt, which is distinct from
    // the empty string of a call handled here.
    if (a.size() != 2 || a[0] != "update_check" || (a[1] != "manual" && a[1] != "auto")) return std::nullopt;
    s.with_flow<UpdateCheckHost>([&](Host& h) { h.flow().start(h, a[1] == "manual"); });
    // Returned without waiting for the check, whose outcome shows up later in `update`.
    return std::string();
  });
  // {"update":{"app_update","failures","disabled"}}: the check's state as the window holds it.
  s.add("update", "", 0, 0, [&s](const ui::test::CommandLine&) -> std::string {
    ordered_json update;
    if (!s.with_flow<UpdateCheckHost>([&](Host& h) {
          update = {{"app_update", update_json(h.own().chip())},
                    {"failures", h.flow().failures()},
                    {"disabled", disabled_features()}};
        }))
      return "no workspace";
    // The JSON is printed through `say`; the returned string carries only a failure text, so it is
    // empty here.
    workspace::api::seams::say({{"update", update}});
    return {};
  });
}

}  // namespace varlith::app_update
