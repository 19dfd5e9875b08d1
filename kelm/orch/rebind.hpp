#pragma once
// Runs name their members by tmux pane id, which does not survive a tmux
// restart. Rebinding finds each member's pane again (by its key, its old id
// on the same server, the conversation its agent resumes, or its place),
// writes the run's options back onto it and the new ids into the record, and
// retires runs whose coordinator is gone for good.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelm/orch/adopter.hpp"

namespace kelm::orch {

struct Reparenting {
  std::string Run, Child, Parent;
};

struct RebindResult {
  int NewKeys = 0;
  std::vector<std::string> Moved;
  std::vector<Reparenting> Reparents;
  std::vector<std::string> Retired;
};

struct KeyConv {
  std::string Kind, Conv;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Run id → when the pass first found its coordinator gone.
using MissingRuns = std::map<std::string, std::chrono::system_clock::time_point>;

// The tmux server's identity: its process id and start time.
std::string ServerID(int64_t pid, int64_t start);
// The identity of the server tmux runs on; empty when it cannot be read.
std::string CurrentServerID(const mux::Runner* tmux, const mux::Ctx& ctx);
// One pass over every run. known (absent: no snapshots) says whether a stored
// snapshot holds a pane key; without missing no run is retired.
RebindResult RebindWith(const mux::Ctx& ctx, const mux::Runner* tmux, const std::map<std::string, std::string>& convs,
                        const std::string& server, const std::function<bool(const std::string&)>& known,
                        const Clock& now, MissingRuns* missing, const mux::SharedPanes& panes = {});
// Rebinds one run (a project being opened): no new keys, no conversations,
// nothing retired.
Result<> RebindRun(const mux::Ctx& ctx, const mux::Runner* tmux, const std::string& server, const std::string& run);
// Pane key → the agent and conversation last bound to it, and → the runs naming it.
std::pair<std::map<std::string, KeyConv>, std::map<std::string, std::vector<std::string>>> Keyed();
// GET /api/orch/parents/<pane>: whether the pane lives, and who coordinates a run now.
bool serveParent(Adopter& a, ResponseWriter& w, Request& r);

}  // namespace kelm::orch
