#pragma once
// One agent-graph tab: a machine's session (one window of it, or every
// session), read through the machine's connector while the window is the
// active one, the model drawn from the last good answer and every
// machine's agents, the card positions the person set, and the canvas's
// zoom and pan. Loops and job results reach the view only through its
// weak handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/app/views/graph/runlog.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/saved_layout.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/model/agent_rows.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/orch_history.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/task.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::graph {

using core::graph::Graph;
using workspace::model::MachineAgents;

// What the view asks of its owner.
struct ShowAllSessions {};
struct ScopeChanged {
  std::optional<std::int64_t> window;
};
// Show that session of the view's machine at the window and pane; with
// `alt`, as a split beside the focused terminal.
struct OpenPaneTerminal {
  std::string session, pane;
  std::int64_t window = 0;
  bool alt = false;
};
// Focus the session's tab on the machine of that slug and select the window.
struct OpenRemoteWindow {
  std::string machine_slug, session;
  std::int64_t window = 0;
};
// Let the worker go on the machine its parent reference names.
struct ReleaseElsewhere {
  std::string parent, node;
};
// The changes tab of that worker pane on the view's machine.
struct ShowChanges {
  std::string pane;
};
// A document a run sent (or, with an empty id, the copy kelm kept alone),
// shown in the documents tab of the view's machine.
struct OpenHandoffDocument {
  workspace::api::SentDocument doc;
};

// An agent's conversation embedded in the details pane. The graph cannot
// see the chat view, so whoever makes the view hands in the factory; with
// none, no conversation is offered.
struct Conversation {
  std::shared_ptr<void> owner;
  std::function<ui::Element(ui::AppWindow&)> render;
};
struct ConversationRequest {
  core::Connector connector;
  std::string pane;
  std::string subagent;  // empty for the pane's own conversation
  bool can_type = false, streams = false;
  // The window whose activity keeps the agent's record fresh.
  ui::AppWindow* window = nullptr;
};
using ConversationFactory = std::function<std::optional<Conversation>(const ConversationRequest&, ui::App&)>;

namespace history {
struct Reading {
  bool operator==(const Reading&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
// Another machine's agent answered 404.
struct NotGiven {
  bool operator==(const NotGiven&) const = default;
};
// This machine's kelm answered its history command with no history.
struct NoHistoryCommand {
  std::string version;
  bool operator==(const NoHistoryCommand&) const = default;
};
struct Loaded {
  std::vector<core::OrchEvent> events;
  std::map<std::string, std::string> runs;
  bool operator==(const Loaded&) const = default;
};
}  // namespace history
using HistoryState = std::variant<history::Reading, history::Failed, history::NotGiven, history::NoHistoryCommand,
                                  history::Loaded>;
struct HistoryAgentFacts {
  std::string version;
  bool records_events = false;
  bool this_machine = false;
  bool operator==(const HistoryAgentFacts&) const = default;
};
struct HistoryResult {
  HistoryState state;
  std::optional<HistoryAgentFacts> facts;
};

struct GraphView {
  std::string machine_label;
  std::optional<std::int64_t> window_scope;
  std::string session_name;
  std::string machine_slug;
  std::vector<MachineAgents> machines;
  // The last answer accepted, held once, inside `model`: build_graph_model
  // keeps it whole, its nodes from `first` on and its edges ahead of what
  // the other machines add.
  struct AnswerSpan {
    std::size_t first = 0, nodes = 0, edges = 0;
  };
  std::optional<AnswerSpan> graph_answer;
  std::optional<Graph> model;
  // One more with every model set: the page lays its cards out again.
  std::uint64_t model_revision = 0;
  // Revisions `from` to `to` are models each of which moves no card from
  // where the one before stood (only what the cards say changed): cards
  // placed for one of them stand for the last.
  struct SamePlaces {
    std::uint64_t from = 0, to = 0;
  };
  std::optional<SamePlaces> same_places;
  // The agents at work in a model, counted as it was compared with the one
  // before: the header of a session's scope need not walk every node.
  struct Working {
    std::uint64_t revision = 0;
    std::size_t count = 0;
  };
  std::optional<Working> model_working;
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
  // The cards' places by id as a drag last read them, made again only when
  // the cards were placed anew.
  struct DrawnById {
    std::uint64_t placement = 0;
    Positions at;
  };
  std::optional<DrawnById> drawn_by_id;
  // The cards as the page last laid them out, how often it did (and how
  // often it placed the cards anew), and the cards and edges its last
  // frame built (those in view).
  std::shared_ptr<const PageLayout> page_layout;
  struct PageCounts {
    std::uint64_t layouts = 0, placements = 0;
    std::size_t cards = 0, edges = 0;
  };
  PageCounts page_counts;
  // The card whose details pane shows, the conversation made for it, and
  // the card clicked last (never cleared).
  std::optional<std::string> selected_node;
  struct DetailsView {
    std::string id;
    Conversation view;
  };
  std::optional<DetailsView> details_view;
  std::optional<std::string> clicked_card;
  ConversationFactory conversations;
  // The card a dragged card would be dropped on, what its badge says, and
  // the line under the header every adoption and release writes to.
  std::optional<std::string> drop_target;
  struct DropHint {
    std::string text;
    bool adoptable = false;
  };
  std::optional<DropHint> drop_hint;
  struct Flash {
    std::string text;
    bool ok = true;
  };
  std::optional<Flash> flash;
  // The adoption and release requests under way, each applying its one
  // result.
  ui::Executor* exec = nullptr;
  std::vector<ui::Task> jobs;
  // The one-line field a worker's role is typed into, at most one open.
  struct RoleEditor {
    std::string pane, name, initial;
    std::chrono::steady_clock::time_point opened_at;
    ui::Entity<kit::TextInput> input;
    std::vector<ui::Subscription> events;
  };
  std::shared_ptr<RoleEditor> role_editor;
  ui::AppWindow* window = nullptr;
  // The history panel: open or not, and the card it is narrowed to.
  bool history_open = false;
  std::optional<std::string> picked_card;
  // The history of the runs shown: one read at a time, the runs it asked
  // for, the last answer and what it learned of the agent.
  bool history_in_flight = false;
  std::vector<std::string> history_runs;
  std::optional<std::string> expanded_line;
  HistoryState history_state;
  std::optional<HistoryAgentFacts> agent_facts;
  // The list's rows as last drawn: their events and the one folded out,
  // so that only the rows in view are built.
  struct HistoryList {
    ui::ListState rows{0, 44};
    std::vector<std::string> ids;
    std::optional<std::string> expanded;
  };
  std::shared_ptr<HistoryList> history_list = std::make_shared<HistoryList>();
  ui::Task history_task, history_loop;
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

// A card's click (not one that ended a drag): with the history panel open
// it picks the card for the panel; a pane card with a window opens its
// terminal; any other card is selected for the details pane.
void on_card_click(GraphView& v, const GraphNode& node, const std::string& session_label, bool alt, Cx& cx);
void select_graph_node(GraphView& v, const GraphNode& node, Cx& cx);
// The trail's click: the model's first node of that id (none: nothing).
void select_graph_node_by_id(GraphView& v, const std::string& id, Cx& cx);
void clear_graph_selection(GraphView& v);
void toggle_graph_history(GraphView& v, Cx& cx);
void show_all_history(GraphView& v, Cx& cx);
// The details pane's ways out, each closing it first.
void open_own_terminal(GraphView& v, std::string session_label, std::string pane, std::int64_t window, bool alt, Cx& cx);
struct ParentTarget {
  std::string machine_slug;  // empty: this machine
  std::string session, pane;
  std::int64_t window = 0;
  bool operator==(const ParentTarget&) const = default;
};
void open_parent_terminal(GraphView& v, const ParentTarget& target, bool alt, Cx& cx);

// The role field for the agent, in place of any open one (its text lost),
// focused. Enter saves a changed text; Esc, or the focus lost once the
// field has been open 0.4 s, closes it.
void open_role_editor(GraphView& v, std::string pane, std::string name, std::string initial, Cx& cx);
// With a role, saves it (at most 120 scalar values, trimmed); without,
// only closes.
void finish_role_editor(GraphView& v, std::optional<std::string> role, Cx& cx);
// The run ids of this machine's nodes, sorted, each once.
std::vector<std::string> collect_history_runs(const std::vector<GraphNode>& nodes);
// Reads the history of the runs shown, unless the panel is closed, a read
// is in flight or there is no model yet.
void start_history_fetch(GraphView& v, Cx& cx);
// This machine's history from its kelm program, another's from its agent
// (a 401 asks the connector afresh once); then the agent's version.
core::Task<HistoryResult> history_job(std::vector<std::string> runs, core::Connector c, bool this_machine);
// Stores and redraws only what differs from the stored answer.
void apply_history_result(GraphView& v, HistoryResult r, Cx& cx);
// Every 3 s while the window is active.
ui::Task graph_history_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak, ui::AppWindow* window);
// The Release button of a worker's card.
void release_graph_worker(GraphView& v, const std::string& id, Cx& cx);
void close_graph_flash(GraphView& v, Cx& cx);

ui::Element render_graph_page(const GraphViewEntity& view, ui::AppWindow& window);
std::string layout_key(const GraphView& v);
// The cards' places as last drawn, by id; one card's, if drawn.
Positions drawn_positions(const GraphView& v);
std::optional<ui::Point> drawn_position(const GraphView& v, const std::string& id);

}  // namespace varlith::graph
