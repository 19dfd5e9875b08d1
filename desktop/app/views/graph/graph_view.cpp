/*
 * Keeps the agent graph on screen current and turns pointer and scope actions into changes of the
 * view. A polling loop reads one session or all of them, and apply_graph_answer compares each
 * answer with the model shown, so that an equal one redraws nothing. What other machines add lies
 * around the answer inside the same model, and graph_answer records where the answer sits; model
 * and span must therefore change together. New input about those machines goes through
 * rebuild_graph_model, which reuses the answer already held. Both paths end in store_model, which
 * raises the revision and classifies the change. Pan, zoom and card drags work on the view's own
 * fields, and card positions are saved under a key made of machine and session.
 */
#include "desktop/app/views/graph/graph_view.hpp"

#include <fmt/format.h>

#include "desktop/app/views/graph/adoption.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>
#include <span>
#include <tuple>

#include "desktop/app/model/graph_model.hpp"
#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/core/api.hpp"

namespace varlith::graph {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

// An error that carries no status matches no code, so it triggers neither the 401 retry nor the
// 404 message.
bool is_status(const kc::Error& e, std::uint16_t status) { return e.status && *e.status == status; }

kc::Error stopped() { return kc::Error{"stopped", {}, {}}; }

// Copied out of the view at the start of a cycle, so no reference into the view is held across an
// await. An empty session means every session of the machine.
struct ReadInput {
  kc::Connector connector;
  std::string session;
};

// One cycle's read inside the loop (a UI task awaits no other task): one
// session's graph, or every session's, at most kMaxSessionReads at once,
// merged in the list's order.
ui::Task graph_refresh_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak, ui::AppWindow* window) {
  using workspace::api::await_job;
  bool first = true;
  for (;;) {
    bool active = workspace::api::window_is_active(app, window);
    std::optional<ReadInput> in;
    // Reading the fields anew each cycle picks up changes to them; a failed update means the view
    // is gone, which ends the loop.
    if (!weak.update(app, [&](GraphView& v, Cx&) { in = ReadInput{v.connector, v.session_name}; })) co_return;
    auto interval = in->session.empty() ? 4s : 2s;
    // An inactive window skips the read but keeps sleeping and checking, so reading resumes within
    // one interval of its activation. The first pass reads regardless, so a view opened in the
    // background still gets a graph.
    if (active || first) {
      first = false;
      // Stays the result when a job comes back without any answer, so the view is given an error
      // rather than an empty graph.
      kc::Result<MergedGraph> result = kc::fail(stopped());
      if (!in->session.empty()) {
        auto one = co_await await_job(exec, fetch_graph(in->connector, in->session));
        if (one && *one) result = MergedGraph{std::move(**one), {}};
        else if (one) result = kc::fail(one->error());
      } else {
        auto listed = co_await await_job(exec, graph_sessions_job(in->connector));
        if (listed && !*listed) result = kc::fail(listed->error());
        if (listed && *listed) {
          const auto& names = **listed;
          std::vector<kc::Result<Graph>> answers;
          answers.reserve(names.size());
          std::deque<workspace::api::JobAwait<kc::Result<Graph>>> running;
          std::size_t started = 0;
          while (answers.size() < names.size()) {
            // Tops the queue up before each wait. With a limit of 2 and sessions a, b, c: a and b
            // are queued, a is awaited, c joins, then b and c are awaited.
            while (started < names.size() && running.size() < kMaxSessionReads)
              running.push_back(await_job(exec, fetch_graph(in->connector, names[started++])));
            // Waiting for the oldest read, not the quickest, keeps answers[i] paired with
            // names[i], which merge_session_graphs relies on.
            auto got = co_await running.front();
            running.pop_front();
            // A read without a result still adds an entry; otherwise the count would fall short of
            // names and the pairing would shift.
            answers.push_back(got ? std::move(*got) : kc::fail(stopped()));
          }
          result = merge_session_graphs(names, std::move(answers));
        }
      }
      if (!weak.update(app, [&](GraphView& v, Cx& cx) { apply_graph_answer(v, std::move(result), cx); })) co_return;
    }
    co_await exec.sleep(interval);
  }
}

kc::Task<kc::Result<kc::version::Version>> graph_version_job(kc::Connector c) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::get_version(std::move(*t));
}

// Runs once per view. A failure is dropped silently and leaves agent_version as it was, since the
// graph can be shown without it.
ui::Task apply_graph_version(ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak, kc::Connector c) {
  auto v = co_await workspace::api::await_job(exec, graph_version_job(std::move(c)));
  if (!v || !*v) co_return;
  weak.update(app, [&](GraphView& view, Cx& cx) {
    view.agent_version = std::move(**v);
    cx.notify();
  });
}

using AnswerSpan = GraphView::AnswerSpan;

// The model's nodes are laid out as front additions, answer, back additions. With first = 2 and
// nodes = 5 in a model of 9, the answer is nodes 2 to 6 and the back additions are 7 and 8.
std::span<const GraphNode> answer_nodes(const Graph& model, const AnswerSpan& a) {
  return std::span(model.nodes).subspan(a.first, a.nodes);
}
// Edges have no front part: the answer's come first and the added ones follow, so a count alone
// marks the border.
std::span<const GraphEdge> answer_edges(const Graph& model, const AnswerSpan& a) {
  return std::span(model.edges).first(a.edges);
}


// What a new model changes of the one shown: nothing, only what its cards
// say (every card keeps its place and size), or more.
enum class ModelChange { none, texts, places };

// `seen` raised by what `b` changes of `a`, counting b's agents at work
// into `working` (whose count is of no use once a card moves).
ModelChange compare_nodes(std::span<const GraphNode> a, std::span<const GraphNode> b, ModelChange seen,
                          std::size_t& working) {
  // An early return leaves `working` partly counted, which is why callers pass the count on only
  // for a `texts` change. They also skip this call once they hold `places`, because a text
  // difference found here would lower it to `texts`.
  if (a.size() != b.size()) return ModelChange::places;
  for (std::size_t i = 0; i < a.size(); i++) {
    working += is_working(b[i]);
    if (a[i] == b[i]) continue;
    if (!places_card_alike(a[i], b[i])) return ModelChange::places;
    seen = ModelChange::texts;
  }
  return seen;
}

std::size_t count_working(std::span<const GraphNode> nodes) {
  std::size_t n = 0;
  for (const auto& node : nodes) n += is_working(node);
  return n;
}

// Whether `a` is `b` followed by `c`.
bool equal_joined(std::span<const GraphEdge> a, std::span<const GraphEdge> b, std::span<const GraphEdge> c) {
  return a.size() == b.size() + c.size() && std::ranges::equal(a.first(b.size()), b) &&
         std::ranges::equal(a.subspan(b.size()), c);
}

// Stores a model that differs from the one shown and redraws; a model that
// moves no card says so for the page, with its agents at work when counted.
void store_model(GraphView& v, Graph next, ModelChange change, std::optional<std::size_t> working, Cx& cx) {
  // The first model with something to follow an absent or empty one gets fitted to the view; later
  // updates leave the user's zoom and pan alone.
  if (!v.model || v.model->nodes.empty()) v.fit_pending = true;
  const std::uint64_t before = v.model_revision;
  v.model = std::move(next);
  v.model_revision++;
  // same_places spans a run of revisions in which no card moved. A text change on revision 5 gives
  // 5 to 6, the next one stretches it to 5 to 7, and a change of places clears it.
  if (change != ModelChange::texts) v.same_places.reset();
  else if (v.same_places && v.same_places->to == before) v.same_places->to = v.model_revision;
  else v.same_places = GraphView::SamePlaces{before, v.model_revision};
  // Tagged with its revision so that rebuild_graph_model can tell whether the count belongs to the
  // model it is about to replace.
  if (working) v.model_working = GraphView::Working{v.model_revision, *working};
  else v.model_working.reset();
  cx.notify();
}

}  // namespace

// Tries with an ordinary target first and, only on a 401, asks connect_target for a fresh one and
// repeats the request once. The second answer is returned whatever it is, so a lasting 401 cannot
// loop.
kc::Task<kc::Result<Graph>> fetch_graph(kc::Connector c, std::string session) {
  auto target = co_await kc::connect_target(c, false);
  if (!target) co_return kc::fail(target.error());
  auto answer = co_await kc::get_graph(*target, session);
  if (answer || !is_status(answer.error(), 401)) co_return answer;
  auto fresh = co_await kc::connect_target(c, true);
  if (!fresh) co_return kc::fail(fresh.error());
  co_return co_await kc::get_graph(*fresh, session);
}

// Follows the same single retry on 401 as fetch_graph, then keeps just the names, in the order
// they were listed.
kc::Task<kc::Result<std::vector<std::string>>> graph_sessions_job(kc::Connector c) {
  auto target = co_await kc::connect_target(c, false);
  if (!target) co_return kc::fail(target.error());
  auto listed = co_await kc::get_sessions(*target);
  if (!listed && is_status(listed.error(), 401)) {
    auto fresh = co_await kc::connect_target(c, true);
    if (!fresh) co_return kc::fail(fresh.error());
    listed = co_await kc::get_sessions(*fresh);
  }
  if (!listed) co_return kc::fail(listed.error());
  std::vector<std::string> names;
  for (auto& s : *listed) names.push_back(s.name);
  co_return names;
}

// Joins the answers by index with their sessions; on a repeated node id or edge the earlier
// session wins. Failed sessions are skipped as long as some node was read: of three sessions with
// one failing, the other two are shown. If no node came back at all, the first error is returned,
// even when other sessions answered with empty graphs.
kc::Result<MergedGraph> merge_session_graphs(const std::vector<std::string>& sessions,
                                             std::vector<kc::Result<Graph>> answers) {
  MergedGraph m;
  std::optional<kc::Error> first_error;
  std::set<std::string> nodes;
  std::set<std::tuple<std::string, std::string, std::string>> edges;
  for (std::size_t i = 0; i < answers.size() && i < sessions.size(); ++i) {
    auto& a = answers[i];
    if (!a) {
      if (!first_error) first_error = a.error();
      continue;
    }
    for (auto& n : a->nodes) {
      if (!nodes.insert(n.id).second) continue;
      // Must come before the move below, which empties the node. A node that names no session is
      // credited to the one it was read from.
      m.node_sessions[n.id] = n.session.empty() ? sessions[i] : n.session;
      m.graph.nodes.push_back(std::move(n));
    }
    for (auto& e : a->edges)
      if (edges.emplace(e.from, e.to, e.kind).second) m.graph.edges.push_back(std::move(e));
  }
  if (first_error && m.graph.nodes.empty() && !sessions.empty()) return kc::fail(std::move(*first_error));
  return m;
}

GraphViewEntity new_graph_view(std::string machine_label, std::string session_name,
                               std::optional<std::int64_t> window_scope, kc::Connector connector, ui::App& app,
                               ui::Executor& exec, ui::AppWindow* window, std::filesystem::path state_file) {
  GraphView v;
  v.machine_label = std::move(machine_label);
  v.session_name = std::move(session_name);
  v.window_scope = window_scope;
  v.connector = std::move(connector);
  v.state_file = std::move(state_file);
  auto layouts = load_graph_state(v.state_file);
  // The key is built from the label and session name, so both must be set before this lookup.
  // Without a saved layout card_positions stays empty.
  if (auto it = layouts.find(layout_key(v)); it != layouts.end()) v.card_positions = std::move(it->second);
  v.focus_handle = app.focus_handle();
  v.exec = &exec;
  v.window = window;
  auto e = app.create<GraphView>(std::move(v));
  // The loops start only once the entity exists, since they need a weak handle to it. The view
  // holds the tasks while the tasks hold it weakly, so neither keeps the other alive in a cycle.
  e.update(app, [&](GraphView& self, Cx& cx) {
    self.refresh_task = exec.spawn(graph_refresh_loop(exec, app, cx.weak_entity(), window));
    self.version_task = exec.spawn(apply_graph_version(exec, app, cx.weak_entity(), self.connector));
    self.history_loop = exec.spawn(graph_history_loop(exec, app, cx.weak_entity(), window));
  });
  return e;
}

// A failure only sets the error text; the last model and its span stay, so the graph remains
// visible beside the message. A success is compared with the shown model and stored only if it
// differs.
void apply_graph_answer(GraphView& v, kc::Result<MergedGraph> result, Cx& cx) {
  if (!result) {
    v.graph_error = is_status(result.error(), 404)
                        ? "This machine's kelm does not report the agent graph yet. `kelm upgrade` there."
                        : "Could not read the graph: " + result.error().chain();
    cx.notify();
    return;
  }
  Graph& answer = result->graph;
  if (!v.graph_answer || !v.model) {
    GraphAdditions more = graph_model_additions(answer.nodes, answer.edges, v.machine_slug, v.machines);
    // Sizes are taken here because with_additions below moves both the answer and the additions
    // away.
    v.graph_answer = AnswerSpan{more.front.size(), answer.nodes.size(), answer.edges.size()};
    v.node_sessions = std::move(result->node_sessions);
    Graph next = with_additions(std::move(answer), std::move(more));
    // A model without an answer (one given by hand) is compared whole.
    std::size_t working = 0;
    ModelChange change = ModelChange::places;
    if (v.model) {
      change = v.model->edges == next.edges ? ModelChange::none : ModelChange::places;
      // std::max works as "the greater change" because ModelChange lists its values from least to
      // most.
      if (v.model->session != next.session) change = std::max(change, ModelChange::texts);
      if (change != ModelChange::places) change = compare_nodes(v.model->nodes, next.nodes, change, working);
    }
    if (!v.model || change != ModelChange::none)
      store_model(v, std::move(next), change, change == ModelChange::texts ? std::optional(working) : std::nullopt,
                  cx);
  } else {
    // One walk over the answer beside the one inside the model tells
    // whether it differs, and whether it moves a card.
    const Graph& m = *v.model;
    // A copy, since graph_answer is overwritten below while the old borders are still needed for
    // comparing.
    const AnswerSpan was = *v.graph_answer;
    std::size_t working = 0;
    ModelChange change = compare_nodes(answer_nodes(m, was), answer.nodes, ModelChange::none, working);
    const bool same_edges = std::ranges::equal(answer_edges(m, was), answer.edges);
    if (m.session != answer.session && change == ModelChange::none) change = ModelChange::texts;
    // With equal nodes, edges and session the additions need not be made again: their other
    // inputs, slug and machines, trigger their own rebuild through set_graph_input.
    if (change != ModelChange::none || !same_edges) {
      v.node_sessions = std::move(result->node_sessions);
      GraphAdditions more = graph_model_additions(answer.nodes, answer.edges, v.machine_slug, v.machines);
      const std::span<const GraphNode> all(m.nodes);
      const std::span<const GraphEdge> edges(m.edges);
      // The border between answer and added edges may shift while the whole list stays equal. If
      // the model holds e1 from the answer and e2 as an addition, and the new answer brings both,
      // no card has to move; only the span changes.
      if (!(same_edges ? std::ranges::equal(edges.subspan(was.edges), more.edges)
                       : equal_joined(edges, answer.edges, more.edges)))
        change = ModelChange::places;
      // Together with the comparison of the answer's nodes, these two cover the whole model, so
      // for a `texts` change `working` is the complete count.
      if (change != ModelChange::places) change = compare_nodes(all.first(was.first), more.front, change, working);
      if (change != ModelChange::places)
        change = compare_nodes(all.subspan(was.first + was.nodes), more.back, change, working);
      v.graph_answer = AnswerSpan{more.front.size(), answer.nodes.size(), answer.edges.size()};
      // An equal model is dropped and the one shown (which the page reads)
      // stays: the answer stands in it where it stands in the new one.
      if (change != ModelChange::none)
        store_model(v, with_additions(std::move(answer), std::move(more)), change,
                    change == ModelChange::texts ? std::optional(working) : std::nullopt, cx);
    }
  }
  // Needed even when the model was equal and nothing was stored, or a past error would stay on
  // screen.
  if (v.graph_error) {
    v.graph_error.reset();
    cx.notify();
  }
}

void set_graph_input(GraphView& v, std::string slug, std::vector<MachineAgents> machines, Cx& cx) {
  if (slug == v.machine_slug && machines == v.machines) return;
  v.machine_slug = std::move(slug);
  v.machines = std::move(machines);
  rebuild_graph_model(v, cx);
}

// The answer stays where it is in the model; only what the other machines
// add to it is made again, and compared with what they added before.
void rebuild_graph_model(GraphView& v, Cx& cx) {
  // Without a recorded answer there is nothing to build on, so the model is dropped along with all
  // that refers to its revision, and the next answer makes a new one.
  if (!v.graph_answer || !v.model) {
    if (!v.model) return;
    if (v.model->nodes.empty()) v.fit_pending = true;
    v.model.reset();
    v.model_revision++;
    v.same_places.reset();
    v.model_working.reset();
    cx.notify();
    return;
  }
  Graph& m = *v.model;
  AnswerSpan& a = *v.graph_answer;
  GraphAdditions more = graph_model_additions(answer_nodes(m, a), answer_edges(m, a), v.machine_slug, v.machines);
  const std::span<const GraphNode> all(m.nodes);
  // Noted before the vectors are moved from, as they are needed afterwards for reserving and for
  // the new span.
  const std::size_t front = more.front.size(), back = more.back.size();
  ModelChange change = std::ranges::equal(std::span(m.edges).subspan(a.edges), more.edges) ? ModelChange::none
                                                                                            : ModelChange::places;
  std::size_t counted = 0;
  if (change != ModelChange::places) change = compare_nodes(all.first(a.first), more.front, change, counted);
  if (change != ModelChange::places) change = compare_nodes(all.subspan(a.first + a.nodes), more.back, change, counted);
  if (change == ModelChange::none) return;
  std::optional<std::size_t> working;
  // The answer's agents are unchanged, so only the additions are exchanged in the count: 5 at
  // work, of which 2 were in the old additions, with 3 in the new ones, gives 6. A count from
  // another revision is not used.
  if (change == ModelChange::texts && v.model_working && v.model_working->revision == v.model_revision)
    working = v.model_working->count - count_working(all.first(a.first)) -
              count_working(all.subspan(a.first + a.nodes)) + count_working(more.front) + count_working(more.back);
  Graph next;
  next.session = m.session;
  next.nodes = std::move(more.front);
  next.nodes.reserve(front + a.nodes + back);
  // Moves the elements but leaves m.nodes at its old length, so store_model still sees a non-empty
  // model and does not ask for a needless fit. Comparing and counting old nodes has to be finished
  // by now.
  std::move(m.nodes.begin() + std::ptrdiff_t(a.first), m.nodes.begin() + std::ptrdiff_t(a.first + a.nodes),
            std::back_inserter(next.nodes));
  std::move(more.back.begin(), more.back.end(), std::back_inserter(next.nodes));
  next.edges.reserve(a.edges + more.edges.size());
  std::move(m.edges.begin(), m.edges.begin() + std::ptrdiff_t(a.edges), std::back_inserter(next.edges));
  std::move(more.edges.begin(), more.edges.end(), std::back_inserter(next.edges));
  // Only the start can shift; the answer's node and edge counts are the same. Changed after the
  // moves above, which still need the old start.
  a.first = front;
  store_model(v, std::move(next), change, working, cx);
}

// Saves the emptied positions at once, so the old layout does not return when the view is next
// opened.
void reset_graph_layout(GraphView& v, Cx& cx) {
  v.card_positions.clear();
  save_graph_state(v.state_file, layout_key(v), v.card_positions);
  v.fit_pending = true;
  cx.notify();
}

// Widens the view from one window to the whole session. Does nothing in a view of all sessions, or
// when no window is selected.
void show_this_session(GraphView& v, Cx& cx) {
  if (v.session_name.empty() || !v.window_scope) return;
  v.window_scope.reset();
  v.fit_pending = true;
  cx.emit(ScopeChanged{std::nullopt});
  cx.notify();
}

// Changes nothing in this view; whoever listens for the event has to act on it.
void show_all_sessions(GraphView&, Cx& cx) { cx.emit(ShowAllSessions{}); }

void show_graph_window(GraphView& v, std::optional<std::int64_t> window, Cx& cx) {
  if (v.window_scope == window) return;
  v.window_scope = window;
  v.fit_pending = true;
  cx.emit(ScopeChanged{window});
  cx.notify();
}

std::string graph_title(const GraphView& v) {
  if (v.session_name.empty()) return "Agents · " + v.machine_label;
  return "Agents · " + v.machine_label + " › " + v.session_name;
}

std::string layout_key(const GraphView& v) { return layout_key(v.machine_label, v.session_name); }

}  // namespace varlith::graph

namespace varlith::graph {

// Needs viewport_bounds to be set. Zoom and pan are taken from the same result and belong
// together.
void zoom_graph(GraphView& v, float factor, Cx& cx) {
  auto z = zoom_step({v.zoom, v.pan}, factor, {v.viewport_bounds->w, v.viewport_bounds->h});
  v.zoom = z.zoom, v.pan = z.pan;
  cx.notify();
}

void request_graph_fit(GraphView& v, Cx& cx) {
  v.fit_pending = true;
  cx.notify();
}

void on_graph_wheel(GraphView& v, const Wheel& w, Cx& cx) {
  // Makes the pointer relative to the view: at 500 with the view starting at 200, it becomes 300.
  ui::Point in_view{w.pointer.x - v.viewport_bounds->x, w.pointer.y - v.viewport_bounds->y};
  auto z = wheel({v.zoom, v.pan}, w.delta, w.zoom_key, in_view);
  v.zoom = z.zoom, v.pan = z.pan;
  cx.notify();
}

void begin_graph_pan(GraphView& v, ui::Point pointer) {
  // A card drag under way wins, so one press does not move both the card and the canvas.
  if (!v.card_drag) v.pan_grab = GraphView::PanGrab{pointer, v.pan};
}

// Remembers where the card was drawn and whether that place was a stored one, so that
// graph_drag_end can put back exactly what was there.
void begin_card_drag(GraphView& v, const std::string& id, ui::Point pointer) {
  v.card_moved = false;
  v.card_drag = GraphView::CardDrag{id, pointer, drawn_position(v, id).value_or(ui::Point{}),
                                    v.card_positions.count(id) > 0};
}

void graph_drag_move(GraphView& v, ui::Point pointer, Cx& cx) {
  if (v.pan_grab) {
    // Worked out from the grab point rather than added up per event, so no error builds up: pan
    // 10, grabbed at 100, pointer at 130 gives 40.
    v.pan = {v.pan_grab->pan.x + pointer.x - v.pan_grab->pointer.x, v.pan_grab->pan.y + pointer.y - v.pan_grab->pointer.y};
    cx.notify();
    return;
  }
  if (!v.card_drag) return;
  ui::Point at = pointer;
  ui::Point d{pointer.x - v.card_drag->pointer.x, pointer.y - v.card_drag->pointer.y};
  // Keeps a slightly shaky click from becoming a drag: 2 across and 1 down is ignored, 2 and 2
  // starts it. Once started, the card also follows back inside this distance.
  if (!v.card_moved && std::abs(d.x) + std::abs(d.y) < 4) return;
  v.card_moved = true;
  // Pointer distance is divided by the zoom to get graph units: 50 at zoom 0.5 moves the card by
  // 100. Neither coordinate may go below 0.
  v.card_positions[v.card_drag->id] = {std::max(0.0f, v.card_drag->card.x + d.x / v.zoom),
                                       std::max(0.0f, v.card_drag->card.y + d.y / v.zoom)};
  track_drop_target(v, at);
  cx.notify();
}

void graph_drag_end(GraphView& v, Cx& cx) {
  v.pan_grab.reset();
  auto drag = std::move(v.card_drag);
  // Moving from an optional leaves it engaged, so it has to be reset by hand; otherwise
  // begin_graph_pan would go on refusing.
  v.card_drag.reset();
  // A pan or a plain click ends here, with no layout written.
  if (!drag || !v.card_moved) return;
  auto target = std::move(v.drop_target);
  auto hint = std::move(v.drop_hint);
  v.drop_target.reset();
  v.drop_hint.reset();
  // A drop on a target is a request, not a new place, so the card goes back: to its stored
  // position, or to none if it had none. Then either the adoption starts or the hint's reason is
  // flashed.
  if (target) {
    if (drag->had_position) v.card_positions[drag->id] = drag->card;
    else v.card_positions.erase(drag->id);
    if (hint && hint->adoptable) start_graph_adoption(v, *target, drag->id, cx);
    else if (hint) v.flash = GraphView::Flash{fmt::format("Not adopted: {}.", hint->text), false};
  }
  save_graph_state(v.state_file, layout_key(v), v.card_positions);
  cx.notify();
}

}  // namespace varlith::graph
