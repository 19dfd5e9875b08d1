#pragma once
// What a click on the agent chart's rows and a sub-view's back
// button does, and the adoption steps the sidebar's release ends in (the
// sidebar's own rows: desktop/app/views/sidebar/rows.hpp). The rows capture
// their values when drawn; each function acts on them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/workspace/api/pane_decoration.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::workspace {

// An agent picked on the view's agent chart: `model` is the chart's agents
// of the view's session.
using ChartAgent = api::PaneAgent;
void chart_row_clicked(Workspace& ws, std::uint32_t view, const ChartAgent& agent,
                       const std::vector<ChartAgent>& model, Cx& cx);
// The sub-view bar's back button: the pane shows its own terminal again.
void sub_back_clicked(Workspace& ws, std::uint32_t view, Cx& cx);

// The session in front on the window (its tab, else a new one), and on
// this machine the agent's pane selected in it.
void open_session_in_tabs(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                          const std::string& pane, Cx& cx, bool beside = false);
// After `delay` (none when the session's view was shown and no split was
// asked, else 1.2 s: the view first connects), goto_opened_window.
void open_session_followup_task(Workspace& ws, std::chrono::milliseconds delay, const SavedTarget& machine,
                                std::int64_t window, const std::string& pane, Cx& cx);
// The focused view to the window and, on this machine, to the pane.
void goto_opened_window(Workspace& ws, const SavedTarget& machine, std::int64_t window, const std::string& pane, Cx& cx);
// The steps of desktop/app/features/adoption, run with the window's part
// (adoption.cpp): a worker let go, a role set and its answer.
void let_worker_go(Workspace& ws, const SavedTarget& machine, const varlith::core::agents::AgentPane& row,
                   std::string name, std::string parent, Cx& cx);
void set_about_job(Workspace& ws, const SavedTarget& at, std::string pane, std::string name, std::string role, Cx& cx);
// Shows the note and clears it 6 s later (12 s when it tells of a
// failure), never while the sidebar's role field is open.
void show_adoption_note(Workspace& ws, std::string text, bool ok, Cx& cx);
// The note again for its time (the role field was closed without a save).
void reshow_adoption_note(Workspace& ws, Cx& cx);

}  // namespace varlith::workspace
