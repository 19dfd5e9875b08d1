#include "desktop/core/ci_jobs.hpp"

namespace varlith::core {

Task<CiRunDetails> fetch_open_runs(ApiTarget t, CiRequest rq, ci::Board board, std::vector<std::uint64_t> followed) {
  CiRunDetails out;
  for (std::uint64_t id : followed) {
    const ci::Run* run = nullptr;
    for (const auto& w : board.workflows)
      if (w.run && w.run->id == id) {
        run = &*w.run;
        break;
      }
    if (!run || run->jobs || run->status == "completed") continue;
    auto r = co_await get_ci_run(t, rq.pane, id, rq.root, rq.remote);
    if (r) out.emplace_back(id, r->run.jobs.value_or(std::vector<ci::Job>{}));
  }
  co_return out;
}

Task<Result<CiTickBoard>> ci_board_tick_job(Connector c, std::string session, std::string client,
                                            std::optional<version::Version> known, std::vector<std::uint64_t> followed) {
  auto t = co_await connect_target(c, false);
  if (!t) co_return fail(t.error());
  if (!known) {
    auto v = co_await get_version(*t);
    if (!v) co_return fail(v.error());
    known = std::move(*v);
  }
  CiTickBoard out;
  out.level = known->actionsBoards;
  out.served = known->actionsBoard != 0;
  if (!out.served) co_return out;
  auto windows = co_await get_windows(*t, session, client);
  if (!windows) co_return fail(windows.error());
  const mux::WindowInfo* active = nullptr;
  for (const auto& w : *windows)
    if (w.active) {
      active = &w;
      break;
    }
  if (!active || active->repo.empty()) co_return out;
  std::int64_t window = active->index;
  auto panes = co_await get_panes(*t, session);
  if (!panes) co_return fail(panes.error());
  const mux::PaneInfo* pane = nullptr;
  for (const auto& p : *panes)
    if (p.window == window && p.active) {
      pane = &p;
      break;
    }
  if (!pane) co_return out;
  std::string id = pane->id;
  auto board = co_await get_ci_board(*t, id, std::nullopt, std::nullopt);
  if (!board) co_return fail(board.error());
  // Named first: a braced temporary handed to a coroutine inside co_await
  // is freed twice by g++ 12.
  CiRequest rq;
  rq.pane = id;
  out.runs = co_await fetch_open_runs(*t, rq, *board, std::move(followed));
  out.pane = std::move(id);
  out.board = std::move(*board);
  co_return out;
}

Task<Result<CiBoardRead>> ci_board_job(Connector c, CiRequest rq, std::vector<std::uint64_t> followed) {
  auto t = co_await connect_target(c, false);
  if (!t) co_return fail(t.error());
  auto board = co_await get_ci_board(*t, rq.pane, rq.root, rq.remote);
  if (!board) co_return fail(board.error());
  CiBoardRead out{std::move(*board), {}};
  out.runs = co_await fetch_open_runs(*t, std::move(rq), out.board, std::move(followed));
  co_return out;
}

Task<Result<ci::Boards>> ci_boards_job(Connector c, std::string pane) {
  auto t = co_await connect_target(c, false);
  if (!t) co_return fail(t.error());
  co_return co_await get_ci_boards(*t, std::move(pane));
}

Task<Result<ci::Run>> ci_run_job(Connector c, CiRequest rq, std::uint64_t run) {
  auto t = co_await connect_target(c, false);
  if (!t) co_return fail(t.error());
  auto r = co_await get_ci_run(*t, rq.pane, run, rq.root, rq.remote);
  if (!r) co_return fail(r.error());
  co_return std::move(r->run);
}

Task<Result<ci::Opened>> ci_open_log_job(Connector c, CiRequest rq, std::uint64_t run, std::uint64_t job) {
  auto t = co_await connect_target(c, false);
  if (!t) co_return fail(t.error());
  co_return co_await open_ci_log(*t, rq.pane, run, job, rq.root);
}

}  // namespace varlith::core
