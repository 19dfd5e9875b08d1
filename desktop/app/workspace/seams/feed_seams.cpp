/*
 * Imitates a sidebar row dragged over the panes, and feeds records from files into the workspace
 * in place of reads from the machines. A drag runs over several commands: drag-row sets the row,
 * drag-move and drag-drop then act on it at a point, and the drop ends it. A feed decodes its file
 * and hands the record to the workspace's own apply functions, then settles so the next command
 * sees the result.
 */
#include <charconv>
#include <memory>

#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/testkit/feeds.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/core/records/agents.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;
using ui::test::kAnyCount;

namespace {

// The row desk-workspace drags in the sidebar's place.
struct RowDrag {
  // Unset until drag-row has run, and again after a drop.
  std::optional<DraggedAgentRow> row;
  bool agent = false;
};

// A sidebar row dragged over the panes (desk-workspace stands in for the sidebar).
void add_row_drags(Seams& s) {
  // Shared by the handlers below, which outlive this function and must all see the same row.
  auto drag = std::make_shared<RowDrag>();
  s.add(
      "drag-row", "window|agent MACHINE SESSION INDEX [PANE]", 4, 5,
      [&s, drag](const CommandLine& l) -> std::string {
        auto machine = machine_arg(l.arg(1));
        if (!machine) return "bad machine " + l.arg(1);
        // The pane is only given in the five-argument form; without it the row carries an empty
        // pane.
        drag->row = DraggedAgentRow{*machine, l.arg(2), std::stoll(l.arg(3)), l.arg_count() == 5 ? l.arg(4) : ""};
        drag->agent = l.arg(0) == "agent";
        s.with_workspace([&](Workspace& ws, Cx& cx) {
          // Tells the panes that a row is under way; the drop clears it again.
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
      // Pending work runs first, so the bounds read below belong to the current layout.
      s.exec.run_until_idle();
      ui::AppWindow* w = s.first_window();
      // A view's rows take the drop first (the sidebar's window rows), then
      // the panes' drag listeners, with the bounds the last frame gave them.
      bool dropped = false;
      // Only an agent row is offered to the other views.
      if (drag->agent && w)
        for (auto& seam : s.row_drags)
          if (seam(*drag->row, at, name == "drag-drop") && name == "drag-drop") {
            // Reached on a drop only. During a move the views are told as well, but the panes
            // still track the point below.
            dropped = true;
            s.with_workspace([](Workspace& ws, Cx&) { panes_of(ws.group).row_drag = false; });
            break;
          }
      s.with_workspace([&](Workspace& ws, Cx& cx) {
        auto* t = ws.group.active_term();
        // Also the way out when a view already took the row, so one drop never lands twice.
        if (!t || !w || dropped) return;
        std::vector<std::pair<std::uint32_t, ui::Rect>> panes;
        // A view of the active tab that has no bounds is not drawn and cannot take the drop.
        for (auto& v : t->views)
          if (auto b = w->bounds_of(ui::element_id("pane", v.id))) panes.push_back({v.id, *b});
        if (name == "drag-move") {
          // Each pane gets the point, not just the one under it, so a pane the pointer has left
          // can drop its mark.
          for (auto& [id, b] : panes) track_drop_edge(ws.group, id, b, at, cx);
          return;
        }
        // Edges count as inside, so a point on the border of two panes fits both; the break gives
        // it to the first.
        for (auto& [id, b] : panes)
          if (b.x <= at.x && at.x <= b.x + b.w && b.y <= at.y && at.y <= b.y + b.h) {
            if (drag->agent) drop_row_on_pane(ws, id, *drag->row, cx);
            else drop_row_on_pane(ws, id, DraggedWindowRow{drag->row->machine, drag->row->session, drag->row->index}, cx);
            break;
          }
        // Cleared even when the point was over no pane.
        panes_of(ws.group).row_drag = false;
      });
      // A drop uses up the row, whether or not something took it. A move keeps it for the next
      // command.
      if (name == "drag-drop") drag->row.reset();
      if (l.arg_count() == 3) s.exec.run_until_idle();
      else settle(s.exec);
      return {};
    });
}

void add_feeds(Seams& s) {
  s.add("feed", "agents|windows|sessions|version|machines|docs|now ARGS…", 2, kAnyCount,
      [&s](const CommandLine& l) -> std::string {
        // Called before the record is applied, so the redraws it causes are counted.
        s.count_redraws();
        std::string what = l.arg(0), err;
        s.with_workspace([&](Workspace& ws, Cx& cx) {
          if (what == "agents" && l.arg_count() == 3) {
            auto m = machine_arg(l.arg(1));
            auto r = file_record<varlith::core::agents::Agents>(l.arg(2));
            // The local machine's rows are applied by a function of their own; a remote machine's
            // go in with the target they belong to.
            if (!m) err = "no machine " + l.arg(1);
            else if (!r) err = r.error().text;
            else if (is_local(*m)) apply_local_agent_rows(ws, std::move(r), cx);
            else apply_agent_rows(ws, *m, std::move(r->panes), cx);
          } else if (what == "windows" && l.arg_count() == 4) {
            auto m = machine_arg(l.arg(1));
            if (!m) err = "no machine " + l.arg(1);
            else apply_session_windows(ws, {*m, l.arg(2)}, file_record<std::vector<varlith::core::mux::WindowInfo>>(l.arg(3)), cx);
          } else if (what == "sessions" && l.arg_count() == 2) {
            // A file that does not decode stands for a failed read.
            auto r = file_record<std::vector<varlith::core::mux::SessionInfo>>(l.arg(1));
            if (!r) err = r.error().text;
            // Applied even on failure, unlike the other records read from a file here that report
            // an error: the workspace then sees the failed read, and the command still returns the
            // error.
            apply_local_sessions(ws, std::move(r), cx);
          } else if (what == "version" && l.arg_count() == 2) {
            auto r = file_record<varlith::core::version::Version>(l.arg(1));
            if (!r) err = r.error().text;
            else finish_startup(ws, cx, varlith::core::load_agent_record().value_or(varlith::core::AgentRecord{}),
                                std::move(*r), std::nullopt);
          } else if (what == "machines" && l.arg_count() == 2) {
            auto r = file_record<std::vector<varlith::core::machines::Machine>>(l.arg(1));
            if (!r) err = r.error().text;
            else apply_machines(ws, MachinesAnswer{std::move(*r), false}, cx);
          } else if (what == "docs" && l.arg_count() == 2) {
            // Redraws only when the refresh reports a change.
            if (machine_state(ws, cx.app()).refresh_vault_index(l.arg(1))) cx.notify();
          } else if (what == "now" && l.arg_count() == 2) {
            std::int64_t ms = 0;
            const std::string t = l.arg(1);
            // The whole text must be a number: "12x" stops before its end and is refused, as is a
            // value too large for 64 bits.
            if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms); ec != std::errc() || end != t.data() + t.size())
              err = "bad time " + t;
            else {
              // The clock stands still at this time until another "now" is fed.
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

}  // namespace

// A sidebar row's drag, and the machines' records fed in place of their reads.
void add_feed_seams(Seams& s) {
  add_row_drags(s);
  add_feeds(s);
}

}  // namespace varlith::workspace::seams
