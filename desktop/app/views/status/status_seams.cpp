/*
 * Gives a host one command and several JSON fields, through which the status bar's data is read
 * and the usage guard switched. The command and the readers are lambdas kept in the host's own
 * lists, and they hold that host by reference, so it must stay in place while they can run. The
 * helpers write an absent optional as null, which keeps its key in the output.
 */
#include "desktop/app/views/status/status_seams.hpp"

#include "desktop/app/model/status.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/views/status/items.hpp"

namespace varlith::status {

namespace {

using nlohmann::ordered_json;

// The status bar's records: this machine's usage, memory and guard.
ordered_json usage_json(const std::optional<varlith::core::usage::Usage>& u) {
  if (!u) return nullptr;
  ordered_json agents = ordered_json::array();
  for (auto& a : u->agents) {
    ordered_json windows = ordered_json::array();
    for (auto& w : a.windows) windows.push_back({{"id", w.id}, {"usedPercent", w.usedPercent}});
    agents.push_back({{"agent", a.agent}, {"state", a.state}, {"windows", windows}});
  }
  return {{"agents", agents}, {"levels", u->levels}, {"guard", u->guard.has_value()}};
}
ordered_json memory_json(const std::optional<varlith::workspace::model::MemoryStatus>& m) {
  if (!m) return nullptr;
  // Indexed by the enum's number, so the names must stay in MemoryLevel's own order.
  static constexpr const char* levels[] = {"ok", "warn", "critical"};
  // Both branches of each conditional are made ordered_json, as a number and a null share no type.
  return {{"mem_percent", m->mem_percent ? ordered_json(*m->mem_percent) : ordered_json(nullptr)},
          {"swap_percent", m->swap_percent ? ordered_json(*m->swap_percent) : ordered_json(nullptr)},
          {"no_swap", m->no_swap},
          {"level", m->level ? ordered_json(levels[int(*m->level)]) : ordered_json(nullptr)},
          {"points", m->swap_points.size()}};
}
ordered_json guard_json(ui::App& app) {
  const auto* g = app.try_global<varlith::LocalGuard>();
  if (!g) return {{"on", nullptr}, {"busy", false}, {"message", nullptr}, {"target", false}};
  return {{"on", g->report ? ordered_json(g->report->on) : ordered_json(nullptr)},
          {"busy", g->busy},
          {"message", g->message ? ordered_json(*g->message) : ordered_json(nullptr)},
          {"target", g->target.has_value()}};
}
}  // namespace

void add_status_seams(workspace::api::seams::Host& s) {
  // The guard switched as the status bar's switch does.
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    // Takes exactly two words, the second on or off; the nullopt for other input differs from the
    // empty string of a done switch.
    if (a.size() != 2 || a[0] != "set_usage_guard" || (a[1] != "on" && a[1] != "off")) return std::nullopt;
    varlith::set_usage_guard(s.app, a[1] == "on");
    return std::string();
  });
  s.state.push_back([&s](ordered_json& state) {
    // Without a model the usage and memory_status keys are left out, not null; guard is written
    // either way.
    if (const auto* m = s.model()) {
      state["usage"] = usage_json(m->status.read(s.app).usage);
      state["memory_status"] = memory_json(m->status.read(s.app).memory_status);
    }
    state["guard"] = guard_json(s.app);
  });
  s.state.push_back([&s](nlohmann::ordered_json& state) {
    bool open = false;
    for (auto& item : s.status_items())
      if (item && usage_popup_open(*item)) open = true;
    state["status_popup_open"] = open;
  });
}

}  // namespace varlith::status
