#pragma once
// The background tasks of orchestration that the agent starts: the plugin
// refresh at start and the rebinding pass the multiplexer keeper runs at
// every look at tmux.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/plugin.hpp"
#include "kelm/orch/rebind.hpp"

namespace kelm::orch {

using LogLine = std::function<void(const std::string&)>;

// What one run of "claude" printed (standard output and error together,
// trimmed), and whether it failed to start or ended with another status than 0.
struct ClaudeAnswer {
  std::string out;
  bool failed = false;
};
using ClaudeCaller = std::function<ClaudeAnswer(const std::vector<std::string>&)>;
// A caller of "claude" when it is on the search path; none otherwise.
ClaudeCaller ClaudeCallerOnPath();
// A runner of "claude" when it is on the search path; none otherwise.
ClaudeRunner ClaudeOnPath();
// Refreshes the plugin once in a task of its own; one line when it failed or
// changed the version. Development builds ("dev") are left alone.
void StartPluginRefresh(const std::string& version, LogLine log);

// One rebinding pass with its log lines and re-pointings, for a keeper that
// keeps its missing table and reparent times from pass to pass.
class RebindKeeper : public std::enable_shared_from_this<RebindKeeper> {
 public:
  RebindKeeper(std::shared_ptr<Adopter> a, std::function<std::map<std::string, std::string>()> convs, LogLine log,
               Clock now = {});
  // known: whether a stored snapshot holds a pane key (absent: no snapshots);
  // server: the id of the server the caller just looked at (empty: asked now).
  RebindResult Pass(const mux::Ctx& ctx, const std::function<bool(const std::string&)>& known = {},
                    const std::string& server = "");

 private:
  std::shared_ptr<Adopter> a_;
  std::function<std::map<std::string, std::string>()> convs_;
  LogLine log_;
  Clock now_;
  MissingRuns missing_;
  std::map<std::string, std::chrono::steady_clock::time_point> told_;
};

}  // namespace kelm::orch
