#pragma once
// What both machines of a coordinator-worker pair across machines share: the
// worker reference "<machine>/%<pane>", the report of such a worker, and the
// checks of requests that come from the coordinating machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/http.hpp"

namespace kelm::orch {

struct Pane;

// The team a remote worker leads itself.
struct TeamInfo {
  std::string Run;
  int64_t Members = 0;
};

// The report of a worker running here for a coordinator on another machine.
struct RemoteWorker {
  std::string ID;
  std::string Name;
  std::string Run;
  std::string Parent;
  std::string Agent;
  int64_t Window = 0;
  std::string Key;
  std::string Stage;
  std::string Error;
  std::string State;
  int64_t Since = 0;
  bool Done = false;
  std::string Outcome;
  std::string StopReason;
  std::string StopWhy;
  int64_t ResetsAt = 0;
  std::string Summary;
  int64_t Sent = 0;
  std::string Task;
  std::string Branch;
  bool Exited = false;
  std::optional<TeamInfo> Team;
  std::string About;
  std::string Brief;
  std::string BriefState;
  int64_t BriefAt = 0;
};

Json ToJSON(const TeamInfo& t);
Json ToJSON(const RemoteWorker& w);
// None when the value is not such a report (not an object, a field of the
// wrong type).
std::optional<RemoteWorker> RemoteWorkerFromJSON(const Json& j);

// "^[a-z0-9-]{1,64}/%[0-9]{1,9}$".
bool ValidWorkerRef(std::string_view ref);
// The slug and the pane ("%N") of a valid reference.
std::optional<std::pair<std::string, std::string>> remoteChild(std::string_view ref);
// Why remotePane refuses a pane that is listed here: "%N is not a worker for
// another machine".
std::string notRemoteWorker(const std::string& pane);
// True for a local caller (no "X-Kelm-From"), else only when the pane's parent
// lies on the calling machine.
bool askedByParent(const httpd::Request& r, const Pane& p);

}  // namespace kelm::orch
