/*
 * Turns a card drag into an adoption request, and a release into its opposite, and reports both
 * through the view's flash text. While a card is dragged, track_drop_target keeps drop_target and
 * drop_hint on the view in step with the pointer, asking adoption_refusal_reason whether the pair
 * may be joined. start_graph_adoption and release_graph_worker set a progress flash, then pass a
 * connector job to run_request, which awaits it and applies the answer to the view. The adoption
 * itself does not run the refusal check again, so callers rely on the hint worked out during the
 * drag.
 */
#include "desktop/app/views/graph/adoption.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "desktop/app/model/adoption.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/records/helpers.hpp"

namespace varlith::graph {

namespace kc = varlith::core;

namespace {


// The levels of workers below the pane, no deeper than the walk limit:
// each level is the set of nodes one "orch" edge below the one before, so
// a node shared by many paths (a diamond) is counted once per level.
std::uint32_t workers_height(const std::string& pane,
                             const std::function<std::vector<std::string>(std::string_view)>& workers_of) {
  std::unordered_set<std::string> level{pane};
  std::uint32_t height = 0;
  // Visited nodes are not remembered, so a loop in the edges never empties the level; the limit
  // ends the walk and the result is then kAdoptWalkLimit + 1. A pane without workers gives 0, and
  // a chain pane, a, b gives 2.
  while (height <= kAdoptWalkLimit) {
    std::unordered_set<std::string> next;
    for (const auto& id : level)
      for (auto& to : workers_of(id)) next.insert(std::move(to));
    if (next.empty()) break;
    ++height;
    level = std::move(next);
  }
  return height;
}

// The strings and connector are taken by value so that they live in the coroutine's own frame
// across each wait. A failed connection is returned as the job's error, and nothing is asked of
// the machine.
kc::Task<kc::Result<kc::orch::Adopted>> adopt_job(kc::Connector c, std::string parent, std::string child) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::adopt_worker(std::move(*t), std::move(parent), std::move(child));
}

kc::Task<kc::Result<kc::orch::Adopted>> release_job(kc::Connector c, std::string pane) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::release_worker(std::move(*t), std::move(pane));
}

// Runs the request and hands its one result, or "stopped", to `apply`.
template <class Apply>
void run_request(GraphView& v, kc::Task<kc::Result<kc::orch::Adopted>> job, Apply apply, Cx& cx) {
  // Without an executor the job is not run and `apply` is never called.
  if (!v.exec) return;
  // Finished tasks are dropped here, before the next is added, so the list does not grow with
  // every request.
  std::erase_if(v.jobs, [](const ui::Task& t) { return t.done(); });
  // The lambda captures nothing and takes all it needs as parameters: those are kept in the
  // coroutine's frame, while captures would die with this local lambda when run_request returns.
  // The view is held weakly, so a pending request does not own it.
  auto task = [](ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak,
                 kc::Task<kc::Result<kc::orch::Adopted>> job, Apply apply) -> ui::Task {
    auto r = co_await workspace::api::await_job(exec, std::move(job));
    kc::Result<kc::orch::Adopted> result = r ? std::move(*r) : kc::fail(kc::Error{"stopped", {}, {}});
    weak.update(app, [&](GraphView& view, Cx& c) {
      apply(view, result, c);
      // Notifying here covers every request, so an `apply` only has to change the view.
      c.notify();
    });
  };
  v.jobs.push_back(v.exec->spawn(task(*v.exec, cx.app(), cx.weak_entity(), std::move(job), std::move(apply))));
}

}  // namespace

std::optional<AdoptionRefusal> adoption_refusal_reason(const std::string& dragged, const std::string& target,
                                                       const Graph& model) {
  // The first "orch" edge into each node names its coordinator.
  std::unordered_map<std::string, const std::string*> coordinator;
  // try_emplace keeps the first edge and ignores later ones into the same node. The pointers refer
  // into model.edges, which stays unchanged during the call.
  for (const auto& e : model.edges)
    if (e.kind == "orch") coordinator.try_emplace(e.to, &e.from);
  if (auto c = coordinator.find(dragged); c != coordinator.end() && *c->second == target)
    return AdoptionRefusal::AlreadyWorksFor;
  std::uint32_t above = 0;
  // Climbs from the target through its coordinators, counting them in `above`. Meeting the dragged
  // pane means the target already works below it, so joining them would close a loop. A loop that
  // does not contain the dragged pane is cut off by the walk limit.
  for (auto c = coordinator.find(target); c != coordinator.end(); c = coordinator.find(*c->second)) {
    if (*c->second == dragged) return AdoptionRefusal::WouldGoRound;
    if (++above > kAdoptWalkLimit) {
      above = kAdoptWalkLimit + 1;
      break;
    }
  }
  auto workers_of = [&model](std::string_view node) { return kc::records::direct_workers_of(model, node); };
  // The ones cancel out: the join is refused once `above` plus the height reaches
  // kAdoptDepthLimit. A target with one coordinator above it and a dragged pane with two levels
  // below it give 1 + 1 + 2 = 4, refused when the limit is 3 or less.
  if (1 + above + workers_height(dragged, workers_of) >= 1 + kAdoptDepthLimit) return AdoptionRefusal::TooDeep;
  return std::nullopt;
}

std::string untold_phrase(const std::string& told) {
  static const std::unordered_map<std::string, std::string> phrases{
      {"ok", ""},
      {"at turn end", ""},
      {"sending", "another message was going in"},
      {"no-input", "its input box is not showing"},
      {"busy-input", "something is typed in its box"},
      {"prompt-pending", "it is asking a question"},
      {"unsupported-agent", "kelm cannot type into that agent"},
  };
  // A word missing from the table is shown as it came, so an unfamiliar answer still reaches the
  // user.
  auto it = phrases.find(told);
  return it == phrases.end() ? told : it->second;
}

std::string adoption_result_text(const kc::orch::Adopted& answer, const std::string& coordinator,
                                 const std::string& coordinator_name, const std::string& worker,
                                 const std::string& worker_name) {
  std::string text = fmt::format("{} is now a worker of {}, with its conversation so far.", worker_name, coordinator_name);
  // An answer with no `told` entries adds neither a "Not told" nor a "Both were told" sentence.
  const bool none_told = !answer.told || answer.told->empty();
  std::vector<std::string> untold;
  // The coordinator comes first, so it also leads the "Not told" list. A pane without an entry is
  // passed over.
  if (!none_told)
    for (auto [id, name] : {std::pair{&coordinator, &coordinator_name}, std::pair{&worker, &worker_name}}) {
      auto t = answer.told->find(*id);
      if (t == answer.told->end()) continue;
      if (auto phrase = untold_phrase(t->second); !phrase.empty()) untold.push_back(fmt::format("{} ({})", *name, phrase));
    }
  const bool working = kc::is_told_at_turn_end(answer, worker);
  if (!untold.empty() || working || none_told) {
    if (!untold.empty())
      text += fmt::format(" Not told: {}. {} gives it work with kelm worker send {} \"…\".", fmt::join(untold, ", "),
                          coordinator_name, worker);
    if (working) text += " It is working, so it is told once its turn ends.";
  } else {
    text += " Both were told.";
  }
  return text;
}

void track_drop_target(GraphView& v, ui::Point pointer) {
  auto clear = [&] {
    v.drop_target.reset();
    v.drop_hint.reset();
  };
  const GraphNode* dragged = v.card_drag ? first_model_node(v, v.card_drag->id) : nullptr;
  if (!v.model || v.model->nodes.empty() || !dragged || dragged->kind != "pane" || !v.agent_version ||
      v.agent_version->adopt == 0 || (!dragged->machine.empty() && v.agent_version->remoteWorkers == 0))
    return clear();
  // Window pixels become graph coordinates by undoing the viewport offset and pan, then the zoom:
  // a pointer at x 500 with the viewport at 100, pan 50 and zoom 0.5 is at 700.
  ui::Point p{(pointer.x - v.viewport_bounds->x - v.pan.x) / v.zoom, (pointer.y - v.viewport_bounds->y - v.pan.y) / v.zoom};
  const GraphNode* hit = nullptr;
  // Card positions are cached and worked out again only when the placement count has changed.
  if (!v.drawn_by_id || v.drawn_by_id->placement != v.page_counts.placements)
    v.drawn_by_id = GraphView::DrawnById{v.page_counts.placements, drawn_positions(v)};
  for (const auto& [id, at] : v.drawn_by_id->at) {
    // The dragged card cannot be its own target; adoption_refusal_reason has no test for that
    // case.
    if (id == dragged->id) continue;
    const PagePlaces* drawn = v.page_layout ? v.page_layout->places.get() : nullptr;
    const float height = drawn ? drawn->height_of(id).value_or(kMinCardHeight) : kMinCardHeight;
    if (p.x < at.x || p.x > at.x + kCardWidth || p.y < at.y || p.y > at.y + height) continue;
    const GraphNode* n = first_model_node(v, id);
    // A card that is no pane does not end the search, so a pane beneath it can still be hit.
    if (!n || n->kind != "pane") continue;
    hit = n;
    break;
  }
  if (!hit) return clear();
  // The hint is worked out once on entering a card and kept while the pointer stays on it.
  if (v.drop_target == hit->id) return;
  const std::string d = node_display_label(v, dragged->id), t = node_display_label(v, hit->id);
  if (!hit->machine.empty())
    v.drop_hint = GraphView::DropHint{fmt::format("{} is on another machine: drop on it in the sidebar", t), false};
  else if (auto why = adoption_refusal_reason(dragged->id, hit->id, *v.model))
    v.drop_hint = GraphView::DropHint{adoption_refusal_text(*why, d, t), false};
  else
    v.drop_hint = GraphView::DropHint{fmt::format("Make {} a worker of {}", d, t), true};
  v.drop_target = hit->id;
}

void start_graph_adoption(GraphView& v, const std::string& coordinator, const std::string& worker, Cx& cx) {
  // Labels are copied now, so the answer names the panes as they were called when the request
  // began.
  const std::string pn = node_display_label(v, coordinator), wn = node_display_label(v, worker);
  finish_role_editor(v, std::nullopt, cx);
  v.flash = GraphView::Flash{fmt::format("Making {} a worker of {}, and telling both…", wn, pn), true};
  run_request(
      v, adopt_job(v.connector, coordinator, worker),
      [coordinator, pn, worker, wn](GraphView& view, const kc::Result<kc::orch::Adopted>& r, Cx& c) {
        if (!r) {
          view.flash = GraphView::Flash{fmt::format("{} was not adopted: {}", wn, r.error().chain()), false};
          return;
        }
        view.flash = GraphView::Flash{adoption_result_text(*r, coordinator, pn, worker, wn), true};
        // The role editor opens only after a successful adoption, and only when the agent reports
        // adoptBrief.
        if (view.agent_version && view.agent_version->adoptBrief != 0) open_role_editor(view, worker, wn, "", c);
      },
      cx);
}

void release_graph_worker(GraphView& v, const std::string& id, Cx& cx) {
  // A pane whose parent names a machine is handed on as an event; no request or flash is made
  // here.
  if (const GraphNode* n = first_model_node(v, id); n && n->kind == "pane" && split_machine_pane(n->parent).machine) {
    cx.emit(ReleaseElsewhere{n->parent, id});
    return;
  }
  const std::string nn = node_display_label(v, id);
  v.flash = GraphView::Flash{fmt::format("Letting {} go…", nn), true};
  run_request(
      v, release_job(v.connector, id),
      [nn](GraphView& view, const kc::Result<kc::orch::Adopted>& r, Cx&) {
        view.flash = r ? GraphView::Flash{fmt::format("{} is no one's worker now.", nn), true}
                       : GraphView::Flash{fmt::format("{} was not let go: {}", nn, r.error().chain()), false};
      },
      cx);
  // Shows the progress flash at once; the answer brings its own notify through run_request.
  cx.notify();
}

void close_graph_flash(GraphView& v, Cx& cx) {
  v.flash.reset();
  cx.notify();
}

}  // namespace varlith::graph
