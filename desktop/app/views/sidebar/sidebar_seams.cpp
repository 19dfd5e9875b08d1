/*
 * Adds three things to a seams host: named calls that run sidebar functions, a drag of an agent's
 * row over the window rows, and the role field and drop tip in the state read. Each entry holds
 * the host by reference and looks up what it needs when run, so it answers for the window as it
 * then stands. A call ends in one of three ways: none when it is not handled here, an empty string
 * once its result has been said, or an error text. Drags match the rows window_rows gathers to
 * drawn bounds by element id.
 */
#include "desktop/app/views/sidebar/sidebar_seams.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/app/model/adoption.hpp"
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/sidebar/adopt_drag.hpp"
#include "desktop/app/views/sidebar/host.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/app/views/sidebar/sidebar_geometry.hpp"
#include "desktop/app/views/sidebar/sidebar_model.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/machines.hpp"

namespace varlith::sidebar {

namespace {

using nlohmann::ordered_json;
using workspace::api::Services;
using workspace::api::seams::file_record;
using workspace::api::seams::machine_arg;
using workspace::api::seams::say;

// Starts from an explicit array, so no windows reads as [] and not as null; tally_json does the
// same with an object.
ordered_json windows_json(const std::vector<varlith::core::mux::WindowInfo>& list) {
  ordered_json out = ordered_json::array();
  for (auto& w : list) out.push_back(w.index);
  return out;
}
ordered_json machines_json(const std::vector<varlith::core::machines::Machine>& list) {
  ordered_json out = ordered_json::array();
  for (auto& m : list) out.push_back({{"slug", m.slug}, {"name", m.name}});
  return out;
}

ordered_json tally_json(const AgentKindTally& tally) {
  ordered_json out = ordered_json::object();
  for (auto& [session, counts] : tally) {
    ordered_json list = ordered_json::array();
    for (auto& c : counts) list.push_back({{"kind", c.kind}, {"icon", c.icon}, {"count", c.count}});
    out[session] = list;
  }
  return out;
}

// The sidebar's functions over the window as it is; none when the call is
// not one of them.
std::optional<std::string> sidebar_call(workspace::api::seams::Host& s, const std::vector<std::string>& a) {
  // Even a call with a known name is declined without a workspace, since all of them are answered
  // from its services.
  Services* services = s.has_workspace() ? s.services() : nullptr;
  if (!services || a.empty()) return std::nullopt;
  ui::App& app = s.app;
  // Reads past the end give an empty string, so a branch that does not check the argument count
  // sees a short call as blank arguments.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  const std::string& f = a[0];
  std::optional<ordered_json> result;
  const auto& model = services->model();
  AgentTree tree = services->agent_tree(app);
  const auto& folded = settings(app).foldedSessions;
  std::optional<std::pair<SavedTarget, std::string>> focus = services->focused_session();
  SessionLists lists{tree, folded, focus, nullptr};
  // The first argument is tried as a machine before the function is known. Branches that need one
  // test m, so a machine that does not parse drops through to none; the others ignore it.
  auto m = machine_arg(arg(1));
  const bool ready = services->local_agent().state == Services::LocalAgent::State::ready;
  if (f == "session_windows" && m) {
    result = windows_json(session_windows(lists, *m, arg(2)));
  } else if (f == "ancestor_window" && m) {
    auto up = ancestor_window(lists, *m, arg(2), std::stoll(arg(3)));
    // A JSON null still fills the optional, so "no such window" is said as a null result and is
    // not mistaken for an unhandled call.
    result = up ? ordered_json{{"session", up->session}, {"window", up->window}} : ordered_json(nullptr);
  } else if (f == "window_docs_path" && m) {
    auto p = window_docs_path(model.vault_index.read(app), *m, arg(2), arg(3));
    result = p ? ordered_json(*p) : ordered_json(nullptr);
  } else if (f == "open_window_role_field" && m && a.size() == 4) {
    auto* panel = sidebar_panel(s.panels());
    // Stays false both when there is no sidebar panel and when the field was not opened; either
    // way the error text below is returned and nothing is said.
    bool opened = false;
    if (panel)
      panel->menus().update(app, [&](Menus& mm, MenusCx& mcx) {
        opened = open_window_role_field(mm, tree, *m, arg(2), std::stoll(arg(3)), panel->run_host(), s.first_window(),
                                        mcx);
      });
    if (!opened) return std::string("no worker leads that window");
    result = nullptr;
  } else if (f == "toggle_session_fold" && m) {
    toggle_folded_session(app, session_fold_key(*m, arg(2)));
    result = nullptr;
  } else if (f == "other_machines") {
    // Filled only once the local agent is ready; until then other_machines is asked without an
    // identity for this machine.
    std::optional<LocalIdentity> here;
    if (ready) here = LocalIdentity{services->this_machine().slug, services->local_agent().hostname};
    result = machines_json(other_machines(model.machines.read(app), here));
  } else if (f == "check_adoption" && a.size() == 5 && m && machine_arg(arg(3))) {
    PaneRef worker{*m, arg(2)}, target{*machine_arg(arg(3)), arg(4)};
    auto verdict = check_adoption(tree, worker, target);
    // The verdict's number picks the name, so this order has to follow the enumerators: value 0
    // reads OwnWorker, 3 reads TooDeep. No verdict at all means the adoption is accepted.
    static constexpr const char* names[] = {"OwnWorker", "AlreadyWorksFor", "WouldGoRound", "TooDeep"};
    AdoptTip tip = adopt_tip(verdict, clean_label(pane_display_name(tree, worker)),
                             clean_label(pane_display_name(tree, target)));
    result = ordered_json{{"verdict", verdict ? names[std::size_t(*verdict)] : "accepted"}, {"text", tip.text}};
  } else if (f == "labels") {
    result = ordered_json(AgentLabels::snapshot());
  } else if (f == "all_machine_agents" && m) {
    auto [own, list] = all_machine_agents(tree, ready, *m);
    ordered_json out = ordered_json::array();
    for (auto& x : list) out.push_back({{"slug", x.slug}, {"name", x.name}, {"online", x.online}, {"panes", x.panes.size()}});
    result = ordered_json{{"own", own}, {"machines", out}};
  } else if (f == "sidebar_label_width" && a.size() == 8) {
    // Flags are on only for the exact text "1"; anything else, "true" included, counts as off.
    // Arguments 5 to 7 make the badge, 1 to 4 the metrics, depth and the two flags before it.
    RowBadge badge{std::uint8_t(std::stoul(arg(5))), std::uint32_t(std::stoul(arg(6))), arg(7) == "1"};
    auto w = sidebar_label_width(sidebar_metrics(std::stof(arg(1))), std::uint32_t(std::stoul(arg(2))), arg(3) == "1",
                                 arg(4) == "1", badge);
    result = ordered_json{{"width", w.width}, {"icon", w.icon}, {"compact", w.compact}, {"mark", w.mark}};
  } else if (f == "row_depth_tint" && a.size() == 2) {
    // The tint goes from HSL to RGB and through q8 before it is written as hex. A channel of 0.2
    // becomes 51 and prints as 33; 1.0 prints as ff.
    Rgb3 c = q8(hsl_to_rgb(row_depth_tint(palette(app), std::uint32_t(std::stoul(arg(1))))));
    result = fmt::format("#{:02x}{:02x}{:02x}", int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                         int(std::lround(c.b * 255)));
  } else if (f == "tally_agent_kinds" && a.size() == 2) {
    // Counts the panes of a recorded file, not those of the live tree. A file that cannot be read
    // answers with its own error text.
    auto r = file_record<varlith::core::agents::Agents>(arg(1));
    if (!r) return r.error().text;
    result = tally_json(tally_agent_kinds(r->panes));
  } else if (f == "avatars" && a.size() == 1) {
    // Each owner asked for, and whether its picture came.
    ordered_json out = ordered_json::object();
    for (auto& [owner, image] : model.avatars.read(app).avatars) out[owner] = image != nullptr;
    result = out;
  } else if (f == "session_agent_counts" && a.size() == 1) {
    // What this machine's last agent rows left on the model.
    result = tally_json(model.waiting.read(app).session_agent_counts);
  }
  // Reached empty for an unknown name, a wrong argument count or a machine that did not parse; the
  // caller gets the same none for each.
  if (!result) return std::nullopt;
  say({{"result", *result}});
  return std::string();
}

// The window rows the sidebar may draw: those of the sessions the model
// read, this machine's, the account's other machines' and those its agents
// run in, with the windows the model or a view read of each.
std::vector<WindowRowRef> window_rows(const AgentTree& tree) {
  std::vector<WindowRowRef> rows;
  std::vector<std::pair<SavedTarget, std::string>> sessions;
  auto add_session = [&](const SavedTarget& m, const std::string& session) {
    std::pair<SavedTarget, std::string> key{m, session};
    // Several sources can name one session, such as a local one that also runs an agent. The
    // search keeps the first and preserves the order found.
    if (std::find(sessions.begin(), sessions.end(), key) == sessions.end()) sessions.push_back(std::move(key));
  };
  for (auto& [key, windows] : tree.sessions.session_windows) add_session(key.first, key.second);
  for (auto& [machine, panes] : tree.rows.agent_rows)
    for (auto& pane : panes) add_session(machine, pane.session);
  for (auto& s : tree.sessions.local_sessions) add_session(LocalTarget{}, s.name);
  for (auto& m : tree.machines.account_machines)
    for (auto& s : m.sessions) add_session(RemoteTarget{m.slug, m.name}, s.name);
  // The model and the view may both list a window. Without this check row_drag would report one
  // drag move to the same row twice.
  auto add = [&](const SavedTarget& m, const std::string& session, std::int64_t index) {
    WindowRowRef ref{m, session, index};
    if (std::find(rows.begin(), rows.end(), ref) == rows.end()) rows.push_back(std::move(ref));
  };
  for (auto& [m, session] : sessions) {
    if (auto it = tree.sessions.session_windows.find({m, session}); it != tree.sessions.session_windows.end())
      for (auto& w : it->second) add(m, session, w.index);
    // Both the view's lookup and its answer for a session may be null; the model's windows then
    // stand alone.
    if (tree.view_windows)
      if (const auto* shown = tree.view_windows(m, session))
        for (auto& w : *shown) add(m, session, w.index);
  }
  return rows;
}

// What the window rows' drag listeners do, with the bounds the last frame
// gave the rows.
bool row_drag(workspace::api::seams::Host& s, const DraggedAgentRow& dragged, ui::Point at, bool drop) {
  Services* services = s.has_workspace() ? s.services() : nullptr;
  ui::AppWindow* w = s.first_window();
  auto panels = s.panels();
  SidebarPanel* panel = services && w ? sidebar_panel(panels) : nullptr;
  if (!panel) return false;
  auto menus = panel->menus();
  HostRunner run = panel->run_host();
  AgentTree tree = services->agent_tree(s.app);
  ui::Rect sidebar = w->bounds_of("sidebar").value_or(ui::Rect{});
  for (auto& ref : window_rows(tree)) {
    // This id has to be spelled as the drawn row spells it. A row without bounds was not in the
    // last frame and is passed over.
    auto b = w->bounds_of(fmt::format("winrow-{}-{}-{}", machine_id_part(ref.machine), ref.session, ref.index));
    if (!b) continue;
    // A move is told to every drawn row, wherever the pointer is, and the function then returns
    // false; true is kept for a drop that landed.
    if (!drop) {
      menus.update(s.app, [&](Menus& m, MenusCx& cx) { adopt_drag_moved(m, tree, ref, *b, sidebar, at, dragged, cx); });
      continue;
    }
    // All four edges count as inside: a row at y 40, 20 high, takes 40 through 60. On an edge
    // shared by two rows the first in window_rows order gets the drop.
    if (!(b->x <= at.x && at.x <= b->x + b->w && b->y <= at.y && at.y <= b->y + b->h)) continue;
    std::optional<std::string> pane;
    // The pane is carried out of the menus' update, so the host is asked only after that update
    // has ended.
    menus.update(s.app, [&](Menus& m, MenusCx& cx) { pane = take_adopt_drop(m, ref, cx); });
    if (run) run(s.app, [&](Host& h) { h.adopt_dropped(ref.machine, ref.session, ref.index, dragged, pane); });
    return true;
  }
  return false;
}

// The adoption's traces the sidebar keeps: the role field and the drop tip.
ordered_json role_field_json(const SidebarPanel* panel, const ui::App& app) {
  // A missing panel and a closed field both read as null.
  if (!panel) return nullptr;
  const auto& m = panel->menus().read(app);
  if (!m.role_field) return nullptr;
  const auto& at = m.role_field->at.machine;
  return {{"machine", std::holds_alternative<LocalTarget>(at) ? std::string("local") : std::get<RemoteTarget>(at).slug},
          {"pane", m.role_field->at.pane}};
}

ordered_json drop_tip_json(const SidebarPanel* panel, const ui::App& app) {
  if (!panel) return nullptr;
  const auto& m = panel->menus().read(app);
  if (!m.drop_tip) return nullptr;
  return {{"text", *m.drop_tip->text}, {"allowed", m.drop_tip->allowed}};
}

}  // namespace

// The lambdas keep a reference to s, so the host must outlive any copy of them. Calling this twice
// on one host would add each entry twice.
void add_sidebar_seams(workspace::api::seams::Host& s) {
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) { return sidebar_call(s, a); });
  s.row_drags.push_back(
      [&s](const DraggedAgentRow& row, ui::Point at, bool drop) { return row_drag(s, row, at, drop); });
  s.state.push_back([&s](ordered_json& state) {
    // Without a workspace the two keys are left out; with one they are present, null when there is
    // nothing to show.
    if (!s.has_workspace()) return;
    auto panels = s.panels();
    const SidebarPanel* panel = sidebar_panel(panels);
    state["role_field"] = role_field_json(panel, s.app);
    state["drop_tip"] = drop_tip_json(panel, s.app);
  });
}

}  // namespace varlith::sidebar
