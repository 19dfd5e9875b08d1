#pragma once
// Workers on other machines of the account: the switch that lets this
// machine take them, the paths under /api/orch/workers that the coordinating
// machine's agent calls, starting a worker here for it, and the coordinating
// side's adoption, release and re-pointing of a worker over there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/orch/membership.hpp"
#include "kelm/orch/remotecall.hpp"

namespace kelm::orch {

// --- the accept-remote switch ------------------------------------------------

// The machine takes workers from other machines while the marker file exists.
bool AcceptRemote();
Result<> SetAcceptRemote(bool on);
// How often this process has set the switch.
uint64_t AcceptRemoteWrites();
std::string AcceptRemotePath();

// --- wire records ------------------------------------------------------------

struct RemoteStartRequest {
  std::string Agent, Task, Name, Parent, Run, Cwd, Session;
  std::vector<std::string> Owns;
  bool Worktree = false, AnySize = false;
  std::string Fan;
  int64_t Depth = 0, Chain = 0;
};
Json ToJSON(const RemoteStartRequest& r);
std::optional<RemoteStartRequest> RemoteStartRequestFromJSON(const Json& j);

struct remoteAdoptRequest {
  std::string Parent, Run, ParentName, ParentMachine;
  std::optional<bool> Tell;
  int64_t Depth = 0;
  std::string About;
  bool NoBrief = false;
};
Json ToJSON(const remoteAdoptRequest& r);
std::optional<remoteAdoptRequest> remoteAdoptRequestFromJSON(const Json& j);

// A document sent with a message.
struct remoteDoc {
  std::string Title, Content, From, Note;
};

// --- the worker's machine ----------------------------------------------------

// Whether the request may use the worker paths: the refusal when not.
std::optional<Error> remoteAllowed(const Request& r);
// The machine that asks: none for a local client (its token was verified),
// else the "X-Kelm-From" value (empty when the caller left it out).
std::optional<std::string> callerMachine(const Request& r);
// Whether the request comes from the worker's coordinating side: a local
// client, or the machine the pane's parent lies on.
bool fromParent(const Request& r, const Pane& p);
// Both texts have a "/" and the same part before it.
bool sameMachine(const std::string& a, const std::string& b);
// The answer of an adoption or release.
void writeAdopt(ResponseWriter& w, const OpResult<AdoptResult>& res);
// An adoption asked by a pane of another machine. caller is the calling
// machine (none for a local client): only a parent on it may re-point the
// worker.
OpResult<AdoptResult> adoptFor(Adopter& a, Context& c, const std::string& pane, const remoteAdoptRequest& req,
                               const std::optional<std::string>& caller);

// --- the coordinating machine ------------------------------------------------

OpResult<AdoptResult> AdoptRemote(Adopter& a, Context& c, const std::string& parent, const std::string& ref, bool tell,
                                  const std::string& about, bool noBrief);
OpResult<AdoptResult> ReleaseRemote(Adopter& a, Context& c, const std::string& ref, bool tell);
OpResult<> Reparent(Adopter& a, Context& c, const std::string& run, const std::string& ref,
                    const std::string& parent);
// Whether the far side's "taken" names a parent here that is gone or no
// longer the worker's parent.
bool staleHere(Adopter& a, const mux::Ctx& ctx, const std::string& slug, const std::string& pane,
               const std::string& own);

// --- the service -------------------------------------------------------------

// Workers across machines, as a part of the engine with its own paths: the
// worker paths that a coordinating machine's agent calls here, and this
// side's adoption, release and re-pointing of a worker over there.
class RemoteMembers : public httpd::Routes {
 public:
  explicit RemoteMembers(Adopter& a);

  void routes(httpd::Table& t) override;
  // POST /api/orch/workers: a worker started here for another machine.
  void start(ResponseWriter& w, Request& r);
  // GET /api/orch/workers/by-key/<key>: a worker by its key.
  void byKey(ResponseWriter& w, Request& r);
  // GET /api/orch/workers/<pane> (its report) and POST …/<pane>/<action>
  // (send, about, release, adopt, name, stop and the rest).
  bool worker(ResponseWriter& w, Request& r);
  // The feature levels, with the accept-remote switch read afresh.
  Json levels() const;

  // ref is a worker reference: the machine's slug, "/" and its pane there.
  OpResult<AdoptResult> adopt(Context& c, const std::string& parent, const std::string& ref, bool tell,
                              const std::string& about, bool noBrief);
  OpResult<AdoptResult> release(Context& c, const std::string& ref, bool tell);
  OpResult<> reparent(Context& c, const std::string& run, const std::string& ref, const std::string& parent);

 private:
  Adopter& a_;
};

// The longest body the agent reads for a path (a message with a document
// may carry 2 MiB and more); 0 when the worker paths have no say.
std::size_t RemoteBodyLimit(const Request& r);

}  // namespace kelm::orch
