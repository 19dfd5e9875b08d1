#pragma once
// Who works for whom: adopting a running agent as another agent's worker and
// letting it go again, the team and chain limits, renaming workers, the about
// line and the brief an adopted agent leaves for its new coordinator.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kelm/httpd/lane.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/remotecall.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

// --- texts ---------------------------------------------------------------

// At most n characters; a longer text is cut to n-1, trimmed, and ends in "…".
std::string cut(std::string_view text, std::size_t n);
// One line of words, at most 120 characters.
std::string CleanAbout(std::string_view text);
// At most five non-empty lines of at most 600 characters, line breaks as \n.
std::string CleanBrief(std::string_view text);
// The brief options of a new worker: (option/value pairs to set, options to unset).
std::pair<std::vector<std::string>, std::vector<std::string>> briefOptions(const std::string& about, bool ask);
// The brief state and its time, as options to set.
std::vector<std::string> briefState(bool ask);
// The checked-out branch of a folder; empty on any failure.
std::string gitBranch(const mux::Ctx& ctx, const std::string& folder);

// --- the tree ------------------------------------------------------------

struct PaneLevels {
  int depth = 0;
  int chain = 0;
  bool remoteBelowHead = false;
  bool remoteBelowTop = false;
};

// The limits the command line applies before it starts a worker under pane.
PaneLevels Levels(const std::string& listing, const std::string& pane);
int height(const PaneTable& t, const std::string& pane, int d);
int64_t members(const PaneTable& t, const std::string& pane);
std::optional<TeamInfo> teamOf(const PaneTable& t, const std::string& pane);
bool reachesRemote(const PaneTable& t, const std::string& pane, bool stopAtHead);
Error tooDeep();
// The name a pane gets as a worker, and the name it had when that differs.
std::pair<std::string, std::string> adoptName(const std::string& child, const Pane& p);

// --- adoption ------------------------------------------------------------

struct AdoptResult {
  std::string run, parent, child, name;
  std::optional<std::map<std::string, std::string>> told;
  std::string team;
  std::vector<std::string> members;
  std::string state;
  int64_t since = 0;
  std::string lastAsked, cwd, branch, about, briefState, key, was;

  Json reply() const;
  static AdoptResult FromJSON(const Json& j);
};

OpResult<AdoptResult> Adopt(Adopter& a, Context& c, const std::string& parent, const std::string& child, bool tell,
                            const std::string& about, bool noBrief);
OpResult<AdoptResult> Release(Adopter& a, Context& c, const std::string& pane, bool tell);
Result<> markWorker(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::string& run,
                    const std::string& parent, const std::string& name, const std::string& team, bool tell,
                    const std::string& about, bool noBrief);
void settle(Adopter& a, const mux::Ctx& ctx, const std::string& parent, const std::string& child, const Run& run);
// Types two lines in parallel; a pair with an empty pane is skipped.
std::map<std::string, std::string> tellBoth(Adopter& a, const mux::Ctx& ctx, const std::string& paneA,
                                            const std::string& lineA, const std::string& paneB,
                                            const std::string& lineB);
// Types a notice now, or keeps it for the pane's turn end: how it went.
std::string tellChild(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::string& line);
// Tells a newly adopted pane that it is a worker, and only then gives it its
// brief state, so that the brief loop's request never comes first.
std::string tellWorker(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::string& line,
                       bool noBrief, AdoptResult& res);
void facts(Adopter& a, const mux::Ctx& ctx, const PaneTable& panes, AdoptResult& result);

// --- briefs and about lines -----------------------------------------------

// One pass of the brief loop.
void AskBriefs(Adopter& a, const mux::Ctx& ctx);
// The brief loop every 3 s until stop; leads(), when given, says whether this
// process is the one that types (the holder of the mail lock).
void StartBriefs(std::shared_ptr<Adopter> a, std::stop_token stop, std::function<bool()> leads = {});
OpResult<std::string> SetAbout(Adopter& a, Context& c, const std::string& pane, const std::string& about);

// --- names ---------------------------------------------------------------

struct RenameResult {
  std::string id, name, was;
};
OpResult<std::string> CheckName(std::string_view text);
using AliveTest = std::function<bool(const Worker&)>;
std::string nameHolder(const PaneTable& t, const std::vector<Run>& runs, const std::string& id,
                       const std::string& name, const AliveTest& alive);
AliveTest remoteAlive(Adopter& a, const mux::Ctx& ctx);
OpResult<RenameResult> SetName(Adopter& a, Context& c, const std::string& id, const std::string& name);
void keepName(std::vector<Run>& runs, const std::string& id, const std::string& name);

// --- the service ----------------------------------------------------------

// Who works for whom, as a part of the engine with its own paths: adopting
// and releasing workers (here, or by a worker reference on another machine),
// their about lines and names, a pane's parent status, and telling a worker
// over there of the parent that rebinding found for it here.
class Membership : public httpd::Routes {
 public:
  Membership(Adopter& a, RemoteMembers& remote);

  // POST /api/orch/adopt, /release, /about and /name; GET /api/orch/parents/<pane>.
  void routes(httpd::Table& t) override;
  // The feature levels of those paths.
  Json levels() const;

  // A child or pane with a "/" is a worker on another machine.
  OpResult<AdoptResult> adopt(Context& c, const std::string& parent, const std::string& child, bool tell,
                              const std::string& about, bool noBrief);
  OpResult<AdoptResult> release(Context& c, const std::string& pane, bool tell);
  OpResult<std::string> about(Context& c, const std::string& pane, const std::string& text);
  OpResult<RenameResult> rename(Context& c, const std::string& id, const std::string& name);
  // Rebinding found a worker's parent in another pane: the worker on the
  // other machine hears which pane here is its parent now.
  OpResult<> reparent(Context& c, const std::string& run, const std::string& child, const std::string& parent);

 private:
  void serveAdopt(ResponseWriter& w, Request& r);
  void serveRelease(ResponseWriter& w, Request& r);
  void serveAbout(ResponseWriter& w, Request& r);
  void serveName(ResponseWriter& w, Request& r);
  void serveChange(ResponseWriter& w, Request& r, bool adopting);
  void serveLine(ResponseWriter& w, Request& r, bool aboutLine);
  // Answers from the lane of calls to other machines.
  void elsewhere(ResponseWriter& w, Request& r, std::function<void(ResponseWriter&)> work);

  Adopter& a_;
  RemoteMembers& remote_;
  // A change of a worker on another machine waits on that machine: such
  // calls have threads of their own, so a slow or silent machine holds at
  // most these, never the server's workers every other answer needs.
  httpd::Lane lane_{"orch-remote", 2};
};

}  // namespace kelm::orch
