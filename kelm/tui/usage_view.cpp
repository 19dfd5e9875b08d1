/*
 * Lists plan limits with one row per agent and limit window, and lets a key switch the usage
 * guard. Rows come from the snapshot's usage data, joined by agent name with the guard's states.
 * The same snapshot decides which way key() switches the guard.
 */
#include "kelm/tui/usage_view.hpp"

#include <fmt/format.h>

#include <map>

#include "kelm/tui/app.hpp"
#include "kelm/tui/figures.hpp"

namespace kelm::tui {

std::vector<std::string> UsageView::header() const {
  return {"AGENT", "PLAN", "ACCOUNT", "LIMIT", "USED", "GAUGE", "RESETS", "GUARD"};
}

std::vector<Hint> UsageView::hints() const { return {{"g", "guard on/off"}}; }

bool UsageView::key(App& app, const std::string& key, const Row*) const {
  if (key != "g") return false;
  if (app.snap->usage.guardOn)
    app.runQuiet("usage guard off", {"usage", "guard", "off"});
  else
    app.runQuiet("usage guard on", {"usage", "guard", "on"});
  return true;
}

std::vector<Row> UsageView::rows(App& app) const {
  const Usage& u = app.snap->usage;
  std::map<std::string, std::string> guard;
  // A guard that is off overrides each agent's recorded state; agents missing from this map get a
  // blank cell.
  for (const auto& g : u.guardAgents) guard[g.agent] = u.guardOn ? g.state : "off";
  auto guardOf = [&](const std::string& agent) {
    auto it = guard.find(agent);
    return it == guard.end() ? std::string() : it->second;
  };
  std::vector<Row> out;
  for (const auto& a : u.agents) {
    std::string account = a.accountLabel.value_or("");
    for (const auto& w : a.windows) {
      // Colour follows the unrounded figure: 94.6 prints as 95% but stays at 214.
      int color = w.usedPercent >= 95 ? 203 : w.usedPercent >= 80 ? 214 : 51;
      out.push_back(makeRow(a.agent + "/" + w.id,
                            {a.agent, a.plan, account, limitName(w), fmt::format("{:.0f}%", w.usedPercent),
                             gaugeText(20, w.usedPercent), resets(w.resetsAt), guardOf(a.agent)},
                            fg(color)));
    }
    // An agent without windows still gets a row, with its state in the LIMIT column.
    if (a.windows.empty())
      out.push_back(makeRow(a.agent, {a.agent, a.plan, account, a.state, "", "", "", guardOf(a.agent)}, fg(245)));
  }
  return out;
}

}  // namespace kelm::tui
