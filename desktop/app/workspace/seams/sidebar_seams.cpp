/*
 * Works the sidebar from commands instead of a pointer and reads back what it did. `drag-row`
 * picks a row up, and `drag-move` and `drag-drop` then carry it over window rows and panes,
 * finding them by the bounds of the last frame; the three share one RowDrag, so `drag-row` has to
 * come first. `feed` puts records from files into the workspace through its apply functions.
 * `sidebar_call` runs a sidebar function by name over the workspace as it stands, and the `state`
 * read gains the sidebar's role field and drop tip.
 */
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "desktop/app/model/adoption.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/views/sidebar/adopt_drag.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/app/views/sidebar/sidebar_geometry.hpp"
#include "desktop/app/views/sidebar/sidebar_model.hpp"
#include "desktop/app/workspace/adoption.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/machines.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;
using ui::test::kAnyCount;

namespace {

// The row desk-workspace drags in the sidebar's place.
struct RowDrag {
  // Set by `drag-row`, kept through any number of moves and emptied by `drag-drop`; empty means
  // nothing is dragged.
  std::optional<DraggedAgentRow> row;
  // Both kinds of row are stored as an agent row, so this tells them apart: only an agent can land
  // on a window row, and a window is turned into its own type before it lands on a pane.
  bool agent = false;
};

// A sidebar row dragged over the panes (desk-workspace stands in for the sidebar).
void add_row_drags(Seams& s) {
  // Shared, because the handlers outlive this function and have to see the same drag.
  auto drag = std::make_shared<RowDrag>();
  s.add(
      "drag-row", "window|agent MACHINE SESSION INDEX [PANE]", 4, 5,
      [&s, drag](const CommandLine& l) -> std::string {
        auto machine = machine_arg(l.arg(1));
        if (!machine) return "bad machine " + l.arg(1);
        // With four arguments the pane is an empty string. INDEX has to be a number, as
        // `std::stoll` throws on other text.
        drag->row = DraggedAgentRow{*machine, l.arg(2), std::stoll(l.arg(3)), l.arg_count() == 5 ? l.arg(4) : ""};
        drag->agent = l.arg(0) == "agent";
        s.with_workspace([&](Workspace& ws, Cx& cx) {
          // Tells the panes that a row is being dragged; `drag-drop` clears it when the row lands.
          panes_of(ws.group).row_drag = true;
          // The label the row's drag carries: the agent's display name.
          if (drag->agent)
            drag->row->label = clean_label(pane_display_name(agent_tree_of(ws, cx.app()), PaneRef{*machine, drag->row->pane}));
        });
        return {};
      },
      [](const CommandLine& l) { return l.arg(0) == "window" || l.arg(0) == "agent"; });
  // With "nowait" the jobs the drop started are not waited for: a test that
  // holds their requests sees the window while they are out.
  for (std::string name : {"drag-move", "drag-drop"})
    s.add(name, "X Y [nowait]", 2, 3, [&s, drag, name](const CommandLine& l) -> std::string {
      if (l.arg_count() == 3 && l.arg(2) != "nowait") return "bad argument " + l.arg(2);
      ui::Point at = ui::Point{std::stof(l.arg(0)), std::stof(l.arg(1))};
      if (!drag->row) return "no row is dragged";
      // Lets pending work finish first, so that the bounds looked up below belong to the window as
      // earlier commands left it.
      s.exec.run_until_idle();
      ui::AppWindow* w = s.first_window();
      // What the sidebar's window rows and the panes' drag listeners do,
      // with the bounds the last frame gave them.
      bool dropped = false;
      // Window rows take agents only; a dragged window skips this and goes on to the panes.
      if (drag->agent && w)
        s.with_workspace([&](Workspace& ws, Cx& cx) {
          AgentTree tree = agent_tree_of(ws, cx.app());
          auto* panel = sidebar::sidebar_panel(ws.dock.panels);
          if (!panel) return;
          auto menus = panel->menus();
          // The window rows the sidebar may draw: those it read, and
          // those of the sessions the views show.
          std::vector<sidebar::WindowRowRef> rows;
          // A session can be both read and shown by a view, and its windows would then be listed
          // twice. Each is kept once, so that a row hears of a move only once.
          auto add = [&](const SavedTarget& m, const std::string& session, std::int64_t index) {
            sidebar::WindowRowRef ref{m, session, index};
            if (std::find(rows.begin(), rows.end(), ref) == rows.end()) rows.push_back(std::move(ref));
          };
          for (auto& [key, windows] : ws.model.sessions.read(cx.app()).session_windows)
            for (auto& win : windows) add(key.first, key.second, win.index);
          for (auto& tab : ws.group.tabs)
            if (auto* t = tab.term())
              for (auto& v : t->views)
                if (!v.local_shell)
                  for (auto& win : v.windows) add(v.machine, v.session, win.index);
          for (auto& ref : rows) {
            // Has to match the id the sidebar gives its rows: window 2 of session "work" ends in
            // "-work-2".
            auto b = w->bounds_of(fmt::format("winrow-{}-{}-{}", sidebar::machine_id_part(ref.machine), ref.session, ref.index));
            // No bounds means the row was not drawn, as in a folded session, so it cannot be hit.
            if (!b) continue;
            // Both edges count as inside, so a point on the border of two rows lies in both: for
            // rows at 20 and 30, each 10 high, y = 30 hits the two. `dropped` lets just the first
            // one take the drop.
            bool in = b->x <= at.x && at.x <= b->x + b->w && b->y <= at.y && at.y <= b->y + b->h;
            // A move goes to each drawn row, whether the point is inside it or not, while a drop
            // goes to one row.
            if (name == "drag-move") {
              menus.update(cx.app(), [&](sidebar::Menus& m, sidebar::MenusCx& mcx) {
                sidebar::adopt_drag_moved(m, tree, ref, *b, at, *drag->row, mcx);
              });
            } else if (in && !dropped) {
              dropped = true;
              std::optional<std::string> pane;
              // The pane is taken out of the menus first and in an update of its own, since
              // `on_row_dropped` needs it as an argument. It may be empty.
              menus.update(cx.app(), [&](sidebar::Menus& m, sidebar::MenusCx& mcx) {
                pane = sidebar::take_adopt_drop(m, ref, mcx);
              });
              panes_of(ws.group).row_drag = false;
              on_row_dropped(ws, ref.machine, ref.session, ref.index, *drag->row, pane, cx);
            }
          }
        });
      s.with_workspace([&](Workspace& ws, Cx& cx) {
        auto* t = ws.group.active_term();
        // A row that a window row has already taken must not land on a pane too.
        if (!t || !w || dropped) return;
        std::vector<std::pair<std::uint32_t, ui::Rect>> panes;
        for (auto& v : t->views)
          if (auto b = w->bounds_of(ui::element_id("pane", v.id))) panes.push_back({v.id, *b});
        if (name == "drag-move") {
          // Each visible pane hears the move, including those the point is not over.
          for (auto& [id, b] : panes) track_drop_edge(ws.group, id, b, at, cx);
          return;
        }
        for (auto& [id, b] : panes)
          if (b.x <= at.x && at.x <= b.x + b.w && b.y <= at.y && at.y <= b.y + b.h) {
            if (drag->agent) drop_row_on_pane(ws, id, *drag->row, cx);
            else drop_row_on_pane(ws, id, DraggedWindowRow{drag->row->machine, drag->row->session, drag->row->index}, cx);
            // Stops at the first hit, so a point on the border of two panes drops the row once.
            break;
          }
        // Also reached when the point lay on no pane: the drag ends there without a drop.
        panes_of(ws.group).row_drag = false;
      });
      // The row is forgotten whether or not it landed, so a further move needs a new `drag-row`.
      if (name == "drag-drop") drag->row.reset();
      // Draining the executor runs what is ready but does not wait for jobs in flight; `settle`
      // waits for those as well.
      if (l.arg_count() == 3) s.exec.run_until_idle();
      else settle(s.exec);
      return {};
    });
}

// Indices alone, in the order given: windows 0 and 3 give [0, 3].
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

// Keyed by session, each with a list of its kinds: two agents of one kind in "work" give "work"
// one entry with count 2.
ordered_json tally_json(const sidebar::AgentKindTally& tally) {
  ordered_json out = ordered_json::object();
  for (auto& [session, counts] : tally) {
    ordered_json list = ordered_json::array();
    for (auto& c : counts) list.push_back({{"kind", c.kind}, {"icon", c.icon}, {"count", c.count}});
    out[session] = list;
  }
  return out;
}

void add_feeds(Seams& s) {
  s.add("feed", "agents|windows|sessions|version|machines|docs|now ARGS…", 2, kAnyCount,
      [&s](const CommandLine& l) -> std::string {
        // Starts the count before anything is applied, so that the redraws this feed causes are
        // part of it.
        s.count_redraws();
        std::string what = l.arg(0), err;
        s.with_workspace([&](Workspace& ws, Cx& cx) {
          // The number of arguments is part of each match, so a known feed with too few or too
          // many ends up as an unknown one.
          if (what == "agents" && l.arg_count() == 3) {
            auto m = machine_arg(l.arg(1));
            // The local machine takes the whole record, another machine only its panes. An unknown
            // machine is reported ahead of an unreadable file.
            auto r = file_record<varlith::core::agents::Agents>(l.arg(2));
            if (!m) err = "no machine " + l.arg(1);
            else if (!r) err = r.error().text;
            else if (is_local(*m)) apply_local_agent_rows(ws, std::move(r), cx);
            else apply_agent_rows(ws, *m, std::move(r->panes), cx);
          } else if (what == "windows" && l.arg_count() == 4) {
            // The file's result is passed on as it is, so one that cannot be read reaches the
            // workspace as a failed read and the command itself reports no error.
            auto m = machine_arg(l.arg(1));
            if (!m) err = "no machine " + l.arg(1);
            else apply_session_windows(ws, {*m, l.arg(2)}, file_record<std::vector<varlith::core::mux::WindowInfo>>(l.arg(3)), cx);
          } else if (what == "sessions" && l.arg_count() == 2) {
            // A file that does not decode stands for a failed read.
            auto r = file_record<std::vector<varlith::core::mux::SessionInfo>>(l.arg(1));
            // The error is copied before `r` is moved away. The failure is both applied to the
            // workspace and returned to the caller.
            if (!r) err = r.error().text;
            apply_local_sessions(ws, std::move(r), cx);
          } else if (what == "version" && l.arg_count() == 2) {
            // Stands in for the end of startup: the version comes from the file, the agent record
            // from what is stored, or an empty one when none loads.
            auto r = file_record<varlith::core::version::Version>(l.arg(1));
            if (!r) err = r.error().text;
            else finish_startup(ws, cx, varlith::core::load_agent_record().value_or(varlith::core::AgentRecord{}),
                                std::move(*r), std::nullopt);
          } else if (what == "machines" && l.arg_count() == 2) {
            auto r = file_record<std::vector<varlith::core::machines::Machine>>(l.arg(1));
            if (!r) err = r.error().text;
            else apply_machines(ws, MachinesAnswer{std::move(*r), false}, cx);
          } else if (what == "docs" && l.arg_count() == 2) {
            refresh_vault_index(ws, l.arg(1), cx);
          } else if (what == "now" && l.arg_count() == 2) {
            std::int64_t ms = 0;
            const std::string t = l.arg(1);
            // The whole argument has to be a number: "12x" stops at the x and is refused, and so
            // is an empty string.
            if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms); ec != std::errc() || end != t.data() + t.size())
              err = "bad time " + t;
            else {
              // The clock stands still from here on: after "now 5000" each reading gives 5000
              // until the next such feed. The redraw is asked for because nothing else has
              // changed.
              ws.dock.wall_clock = [ms] { return ms; };
              cx.notify();
            }
          } else {
            err = "unknown feed " + what;
          }
        });
        settle(s.exec);
        return err;
      });
}

// The sidebar's functions over the workspace as it is; none when the
// call is not one of them.
std::optional<std::string> sidebar_call(Seams& s, const std::vector<std::string>& a) {
  auto e = s.workspace();
  if (!e || a.empty()) return std::nullopt;
  // An argument that was not given reads as an empty string, so the branches can look at it
  // without checking the length.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  const std::string& f = a[0];
  // Empty means that no branch took the call; a JSON null is an answer like any other.
  std::optional<ordered_json> result;
  std::string err;
  e->update(s.app, [&](Workspace& ws, Cx& cx) {
    AgentTree tree = agent_tree_of(ws, cx.app());
    const auto& folded = settings(cx.app()).foldedSessions;
    std::optional<std::pair<SavedTarget, std::string>> focus = focused_session(ws.group);
    sidebar::SessionLists lists{tree, folded, focus, nullptr};
    // Parsed once for all branches. Those whose first argument is something else, such as a number
    // or a file, do not test it.
    auto m = machine_arg(arg(1));
    if (f == "session_windows" && m) {
      result = windows_json(sidebar::session_windows(lists, *m, arg(2)));
    } else if (f == "ancestor_window" && m) {
      auto up = sidebar::ancestor_window(lists, *m, arg(2), std::stoll(arg(3)));
      result = up ? ordered_json{{"session", up->session}, {"window", up->window}} : ordered_json(nullptr);
    } else if (f == "window_docs_path" && m) {
      auto p = sidebar::window_docs_path(ws.model.vault_index.read(cx.app()), *m, arg(2), arg(3));
      result = p ? ordered_json(*p) : ordered_json(nullptr);
    } else if (f == "open_window_role_field" && m && a.size() == 4) {
      auto* panel = sidebar::sidebar_panel(ws.dock.panels);
      // Stays false without a sidebar panel too, which then gives the same error as a refusal.
      bool opened = false;
      if (panel)
        panel->menus().update(cx.app(), [&](sidebar::Menus& mm, sidebar::MenusCx& mcx) {
          opened = sidebar::open_window_role_field(mm, tree, *m, arg(2), std::stoll(arg(3)), panel->run_host(),
                                                   ws.window, mcx);
        });
      if (!opened) err = "no worker leads that window";
      else result = nullptr;
    } else if (f == "toggle_session_fold" && m) {
      toggle_folded_session(cx.app(), sidebar::session_fold_key(*m, arg(2)));
      // Handled, with nothing to return: this holds a JSON null and is not an empty optional.
      result = nullptr;
    } else if (f == "other_machines") {
      // Left empty until the local agent is ready, as its slug and host name come from its
      // version.
      std::optional<sidebar::LocalIdentity> here;
      if (auto* r = std::get_if<LocalReady>(&ws.machine.local_agent)) here = sidebar::LocalIdentity{r->version.slug, r->version.hostname};
      result = machines_json(sidebar::other_machines(ws.model.machines.read(cx.app()), here));
    } else if (f == "check_adoption" && a.size() == 5 && m && machine_arg(arg(3))) {
      PaneRef worker{*m, arg(2)}, target{*machine_arg(arg(3)), arg(4)};
      auto verdict = check_adoption(tree, worker, target);
      // Indexed by the verdict's value, so the names have to stay in the order of that enum. No
      // verdict means the adoption is accepted.
      static constexpr const char* names[] = {"OwnWorker", "AlreadyWorksFor", "WouldGoRound", "TooDeep"};
      AdoptTip tip = adopt_tip(verdict, clean_label(pane_display_name(tree, worker)),
                               clean_label(pane_display_name(tree, target)));
      result = ordered_json{{"verdict", verdict ? names[std::size_t(*verdict)] : "accepted"}, {"text", tip.text}};
    } else if (f == "labels") {
      result = ordered_json(AgentLabels::snapshot());
    } else if (f == "all_machine_agents" && m) {
      auto [own, list] = all_machine_agents(tree, std::holds_alternative<LocalReady>(ws.machine.local_agent), *m);
      ordered_json out = ordered_json::array();
      for (auto& x : list) out.push_back({{"slug", x.slug}, {"name", x.name}, {"online", x.online}, {"panes", x.panes.size()}});
      result = ordered_json{{"own", own}, {"machines", out}};
    } else if (f == "sidebar_label_width" && a.size() == 8) {
      // Arguments 5 to 7 make the badge, 1 to 4 the metrics and the row itself. A flag is true
      // only when it is exactly "1".
      sidebar::RowBadge badge{std::uint8_t(std::stoul(arg(5))), std::uint32_t(std::stoul(arg(6))), arg(7) == "1"};
      auto w = sidebar::sidebar_label_width(sidebar::sidebar_metrics(std::stof(arg(1))), std::uint32_t(std::stoul(arg(2))),
                                            arg(3) == "1", arg(4) == "1", badge);
      result = ordered_json{{"width", w.width}, {"icon", w.icon}, {"compact", w.compact}, {"mark", w.mark}};
    } else if (f == "row_depth_tint" && a.size() == 2) {
      // Each channel is scaled to 0..255 and rounded: 0.2 is 51, written 33.
      Rgb3 c = q8(hsl_to_rgb(sidebar::row_depth_tint(palette(cx.app()), std::uint32_t(std::stoul(arg(1))))));
      result = fmt::format("#{:02x}{:02x}{:02x}", int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                           int(std::lround(c.b * 255)));
    } else if (f == "tally_agent_kinds" && a.size() == 2) {
      // Counts the agents in a file and leaves the workspace alone, unlike `session_agent_counts`
      // below, which reads the counts the model holds.
      auto r = file_record<varlith::core::agents::Agents>(arg(1));
      if (!r) {
        err = r.error().text;
        // Leaves only the update; the error is returned after it.
        return;
      }
      result = tally_json(sidebar::tally_agent_kinds(r->panes));
    } else if (f == "avatars" && a.size() == 1) {
      // Each owner asked for, and whether its picture came.
      ordered_json out = ordered_json::object();
      // False is an owner that is known but has no picture.
      for (auto& [owner, image] : ws.model.avatars.read(cx.app()).avatars) out[owner] = image != nullptr;
      result = out;
    } else if (f == "session_agent_counts" && a.size() == 1) {
      // What this machine's last agent rows left on the model.
      result = tally_json(ws.model.waiting.read(cx.app()).session_agent_counts);
    }
  });
  // Checked before the empty result: a failed call has no result either and would otherwise pass
  // for one that is not the sidebar's.
  if (!err.empty()) return err;
  if (!result) return std::nullopt;
  say({{"result", *result}});
  return std::string();
}

// The adoption's traces the sidebar keeps: the role field and the drop tip.
ordered_json role_field_json(const Dock& dock, const ui::App& app) {
  // Null without a panel and null without an open field; a reader cannot tell the two apart.
  auto* panel = sidebar::sidebar_panel(dock.panels);
  if (!panel) return nullptr;
  const auto& m = panel->menus().read(app);
  if (!m.role_field) return nullptr;
  const auto& at = m.role_field->at.machine;
  return {{"machine", is_local(at) ? std::string("local") : std::get<RemoteTarget>(at).slug},
          {"pane", m.role_field->at.pane}};
}

ordered_json drop_tip_json(const Dock& dock, const ui::App& app) {
  auto* panel = sidebar::sidebar_panel(dock.panels);
  if (!panel) return nullptr;
  const auto& m = panel->menus().read(app);
  // A tip holds its text by pointer, and that has to be set whenever there is a tip.
  if (!m.drop_tip) return nullptr;
  return {{"text", *m.drop_tip->text}, {"allowed", m.drop_tip->allowed}};
}

}  // namespace

void add_sidebar_seams(Seams& s) {
  add_row_drags(s);
  add_feeds(s);
  s.calls.push_back([&s](const std::vector<std::string>& a, const CommandLine&) { return sidebar_call(s, a); });
  // Runs on each `state` read, after the workspace's own fields are written.
  s.workspace_state.push_back([&s](const Workspace& ws, ordered_json& state) {
    state["role_field"] = role_field_json(ws.dock, s.app);
    state["drop_tip"] = drop_tip_json(ws.dock, s.app);
  });
}

}  // namespace varlith::workspace::seams
