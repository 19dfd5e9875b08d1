#pragma once
// One agent-graph tab: a machine's session (one window of it, or every
// session), read through the machine's connector while the window is the
// active one, the model drawn from the last good answer and every
// machine's agents, the card positions the person set, and the canvas's
// zoom and pan. Loops and job results reach the view only through its
// weak handle.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/saved_layout.hpp"
#include "desktop/app/workspace/api/model/agent_rows.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/task.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::graph {

using core::graph::Graph;
using workspace::model::MachineAgents;

// What the view asks of its owner.
struct ShowAllSessions {};
struct ScopeChanged {
  std::optional<std::int64_t> window;
};

struct GraphView {
  std::string machine_label;
  std::optional<std::int64_t> window_scope;
  std::string session_name;
  std::string machine_slug;
  std::vector<MachineAgents> machines;
  std::optional<Graph> graph_answer;
  std::optional<Graph> model;
  std::unordered_map<std::string, std::string> node_sessions;
  std::optional<std::string> graph_error;
  std::optional<core::version::Version> agent_version;
  core::Connector connector;
  Positions card_positions;
  float zoom = 1;
  ui::Point pan;
  bool fit_pending = true;
  bool is_local = false;
  ui::Task refresh_task, version_task;
  ui::FocusHandle focus_handle;
  // Where the layout lives (graph.json under the kelm home).
  std::filesystem::path state_file;
  // The viewport as the canvas last laid it out, in window pixels.
  std::shared_ptr<ui::Rect> viewport_bounds = std::make_shared<ui::Rect>();
  // The canvas's input: a background drag, a press on a card that may
  // become a drag, and what the last frame drew.
  struct PanGrab {
    ui::Point pointer, pan;
  };
  std::optional<PanGrab> pan_grab;
  struct CardDrag {
    std::string id;
    ui::Point pointer, card;
    bool had_position = false;
  };
  std::optional<CardDrag> card_drag;
  bool card_moved = false;
  Positions drawn_positions;
  std::unordered_map<std::string, float> drawn_heights;
};
using GraphViewEntity = ui::Entity<GraphView>;
using Cx = ui::Context<GraphView>;

// The first read runs as soon as the UI loop polls the new task; later ones
// every 2 s (4 s for every session) after the one before was applied, only
// while `window` is the active window.
GraphViewEntity new_graph_view(std::string machine_label, std::string session_name,
                               std::optional<std::int64_t> window_scope, core::Connector connector, ui::App& app,
                               ui::Executor& exec, ui::AppWindow* window,
                               std::filesystem::path state_file = graph_state_path());

// One session's graph; a 401 asks the connector afresh once.
core::Task<core::Result<Graph>> fetch_graph(core::Connector c, std::string session);
// The session list; a 401 asks the connector afresh once.
core::Task<core::Result<std::vector<std::string>>> graph_sessions_job(core::Connector c);

// Every session's answer merged in list order: each node id once, with the
// session it came from (its own when it names one), each edge once; the
// first failure is the result only when nothing merged.
struct MergedGraph {
  Graph graph;
  std::unordered_map<std::string, std::string> node_sessions;
};
core::Result<MergedGraph> merge_session_graphs(const std::vector<std::string>& sessions,
                                               std::vector<core::Result<Graph>> answers);
// At most this many sessions are read at once.
inline constexpr std::size_t kMaxSessionReads = 8;

void apply_graph_answer(GraphView& v, core::Result<MergedGraph> result, Cx& cx);
void set_graph_input(GraphView& v, std::string slug, std::vector<MachineAgents> machines, Cx& cx);
void rebuild_graph_model(GraphView& v, Cx& cx);
void reset_graph_layout(GraphView& v, Cx& cx);
// "This session" (only from a window's scope) and "All sessions".
void show_this_session(GraphView& v, Cx& cx);
void show_all_sessions(GraphView& v, Cx& cx);
// The owner's re-scoping of an open view (a window, or the whole session).
void show_graph_window(GraphView& v, std::optional<std::int64_t> window, Cx& cx);

// "Agents · {machine}", or "Agents · {machine} › {session}".
std::string graph_title(const GraphView& v);

// The canvas's input, each ending in a redraw unless it says otherwise.
void zoom_graph(GraphView& v, float factor, Cx& cx);
void request_graph_fit(GraphView& v, Cx& cx);
struct Wheel {
  ui::Point delta;  // pixels
  ui::Point pointer;  // window pixels
  bool zoom_key = false;
};
void on_graph_wheel(GraphView& v, const Wheel& w, Cx& cx);
// Presses redraw nothing.
void begin_graph_pan(GraphView& v, ui::Point pointer);
void begin_card_drag(GraphView& v, const std::string& id, ui::Point pointer);
void graph_drag_move(GraphView& v, ui::Point pointer, Cx& cx);
// A moved card stays where it was dropped, and the layout is saved.
void graph_drag_end(GraphView& v, Cx& cx);

ui::Element render_graph_page(const GraphViewEntity& view, ui::AppWindow& window);
std::string layout_key(const GraphView& v);

}  // namespace varlith::graph
