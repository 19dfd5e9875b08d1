#pragma once
// The CI board's network work against a machine's agent: the focused pane's
// board as the window's tick reads it, a chosen checkout's board, the boards
// around a pane, one run's jobs and a job's log window. Each awaits the
// machine's connector first; none keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/connector.hpp"
#include "desktop/core/records/ci.hpp"
#include "desktop/core/records/version.hpp"

namespace varlith::core {

// Which checkout a board, run or log request is about: the pane alone, or
// a checkout of the overview with its root and remote.
struct CiRequest {
  std::string pane;
  std::optional<std::string> root, remote;
  bool operator==(const CiRequest&) const = default;
};

// The jobs of the followed runs that are still under way, in the order asked.
using CiRunDetails = std::vector<std::pair<std::uint64_t, std::vector<ci::Job>>>;

// What the tick read: the pane the board is about (empty when none), the
// board when the agent has one for it, the runs' details, the machine's
// `actionsBoards` level, and whether its kelm serves boards at all.
struct CiTickBoard {
  std::string pane;
  std::optional<ci::Board> board;
  CiRunDetails runs;
  std::uint32_t level = 0;
  bool served = false;
};

struct CiBoardRead {
  ci::Board board;
  CiRunDetails runs;
};

// The agent's version is read only when none is given.
Task<Result<CiTickBoard>> ci_board_tick_job(Connector c, std::string session, std::string client,
                                            std::optional<version::Version> known, std::vector<std::uint64_t> followed);
Task<Result<CiBoardRead>> ci_board_job(Connector c, CiRequest rq, std::vector<std::uint64_t> followed);
Task<Result<ci::Boards>> ci_boards_job(Connector c, std::string pane);
Task<Result<ci::Run>> ci_run_job(Connector c, CiRequest rq, std::uint64_t run);
Task<Result<ci::Opened>> ci_open_log_job(Connector c, CiRequest rq, std::uint64_t run, std::uint64_t job);
// One run after another; a run read that fails is left out.
Task<CiRunDetails> fetch_open_runs(ApiTarget t, CiRequest rq, ci::Board board, std::vector<std::uint64_t> followed);

}  // namespace varlith::core
