#pragma once
// A run's history for people: its events in time order with readable times,
// who sent and who received each, the kept copy it names, and each run's
// objective. Also which documents went to which workers.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/docs/sent.hpp"
#include "kelm/orch/events.hpp"

namespace kelm::orch {

struct Side {
  std::string name;
  std::string pane;
  std::string machine;
};

struct HistoryEvent {
  Event event;
  std::string at;  // RFC 3339, UTC, whole seconds
  std::optional<Side> sender;
  std::optional<Side> recipient;
  std::string sent;  // base name of the kept copy in the run's own "sent" folder
};

using RunFacts = std::map<std::string, std::map<std::string, std::string>>;

Json ToJSON(const Side& s);
Json ToJSON(const HistoryEvent& h);
// The history of the runs; a limit above 0 keeps only the newest that many.
std::pair<std::vector<HistoryEvent>, RunFacts> HistoryOf(const std::vector<std::string>& runs, int limit);
std::optional<Side> side(const std::string& pane, const std::string& name, const std::string& machine);
// Document id → the runs and workers it was sent to, live runs first, then
// archived ones.
std::map<std::string, std::vector<docs::Sent>> DocSends();

}  // namespace kelm::orch
