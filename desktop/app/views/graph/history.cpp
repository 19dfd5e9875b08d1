// The history of the runs the graph shows: read in the background while
// the panel is open, the last answer kept, redrawn only when it changes.
#include <set>

#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/core/api.hpp"

namespace varlith::graph {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

inline constexpr std::uint64_t kHistoryLimit = 200;

// The objectives end up in `runs`, where the panel's header looks them up for its run labels.
HistoryState state_of(kc::RunHistory h) { return history::Loaded{std::move(h.events), std::move(h.objectives)}; }

ui::Task history_continuation(ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak,
                              kc::Task<HistoryResult> job) {
  auto r = co_await workspace::api::await_job(exec, std::move(job));
  // A job that ends without a result still becomes an answer, "stopped", so that
  // apply_history_result runs and clears history_in_flight; otherwise no later read could start.
  HistoryResult result = r ? std::move(*r) : HistoryResult{history::Failed{"stopped"}, std::nullopt};
  weak.update(app, [&](GraphView& v, Cx& cx) { apply_history_result(v, std::move(result), cx); });
}

}  // namespace

std::vector<std::string> collect_history_runs(const std::vector<GraphNode>& nodes) {
  std::set<std::string> runs;
  // An empty machine marks a node of the view's own machine, the one this history is asked of.
  // Runs c, a, a come out as a, c.
  for (const auto& n : nodes)
    if (n.machine.empty() && !n.run.empty()) runs.insert(n.run);
  return {runs.begin(), runs.end()};
}

kc::Task<HistoryResult> history_job(std::vector<std::string> runs, kc::Connector c, bool this_machine) {
  HistoryResult out{history::Reading{}, std::nullopt};
  if (this_machine) {
    auto h = co_await kc::orch_history(runs, kHistoryLimit);
    if (!h) out.state = history::Failed{h.error().chain()};
    else if (auto* got = std::get_if<kc::RunHistory>(&*h)) out.state = state_of(std::move(*got));
    else out.state = history::NoHistoryCommand{std::get<kc::Unreadable>(std::move(*h)).version};
  } else {
    // The coroutine reaches `c` and `runs` by reference through the closure, so each call has to
    // be awaited while this frame still holds them.
    auto read = [&](bool fresh) -> kc::Task<kc::Result<kc::ApiHistory>> {
      auto t = co_await kc::connect_target(c, fresh);
      if (!t) co_return kc::fail(t.error());
      co_return co_await kc::orch_history_via_api(std::move(*t), runs, kHistoryLimit);
    };
    auto h = co_await read(false);
    // Only a 401 earns a second try, with a fresh target; a second 401 ends as Failed like other
    // errors.
    if (!h && h.error().status && *h.error().status == 401) h = co_await read(true);
    if (!h) out.state = history::Failed{h.error().chain()};
    else if (auto* got = std::get_if<kc::RunHistory>(&*h)) out.state = state_of(std::move(*got));
    else out.state = history::NotGiven{};
  }
  // When the version can't be read the history still counts, but the facts stay empty and replace
  // those learned before.
  if (auto t = co_await kc::connect_target(c, false))
    if (auto v = co_await kc::get_version(std::move(*t)))
      out.facts = HistoryAgentFacts{v->version, v->orchEvents != 0, this_machine};
  co_return out;
}

void start_history_fetch(GraphView& v, Cx& cx) {
  if (!v.history_open || v.history_in_flight || !v.model || !v.exec) return;
  v.history_runs = collect_history_runs(v.model->nodes);
  // Set before the spawn, so a tick of graph_history_loop during the read returns at the check
  // above.
  v.history_in_flight = true;
  v.history_task = v.exec->spawn(
      history_continuation(*v.exec, cx.app(), cx.weak_entity(), history_job(v.history_runs, v.connector, v.is_local)));
}

void apply_history_result(GraphView& v, HistoryResult r, Cx& cx) {
  // Cleared ahead of the early return, or one unchanged answer would block every later read.
  v.history_in_flight = false;
  if (!std::holds_alternative<history::Reading>(v.history_state) && r.state == v.history_state &&
      r.facts == v.agent_facts)
    return;
  v.history_state = std::move(r.state);
  v.agent_facts = std::move(r.facts);
  cx.notify();
}

ui::Task graph_history_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak, ui::AppWindow* window) {
  for (;;) {
    co_await exec.sleep(3s);
    if (!workspace::api::window_is_active(app, window)) continue;
    // A failed update ends the loop, while an inactive window only skips a turn.
    if (!weak.update(app, [](GraphView& v, Cx& cx) { start_history_fetch(v, cx); })) co_return;
  }
}

}  // namespace varlith::graph
