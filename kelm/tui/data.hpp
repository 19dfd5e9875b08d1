#pragma once
// One complete picture of the agent's state, fetched in one poll cycle and
// never changed once handed over.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/tui/client.hpp"
#include "kelm/tui/records.hpp"

namespace kelm::tui {

struct Snap {
  std::chrono::system_clock::time_point at;
  Version version;
  std::vector<Session> sessions;
  std::map<std::string, std::vector<Window>> windows;
  std::map<std::string, std::vector<Pane>> panes;
  Agents agents;
  Usage usage;
  Metrics metrics;
  std::vector<Machine> machines;
  std::vector<ElseMachine> elsewhere;
  // "<session>|<window index>" to that window's checkout.
  std::map<std::string, CiCheckout> ci;
  // The failure of GET /api/sessions.
  std::optional<Error> err;
};

using SnapPtr = std::shared_ptr<const Snap>;

// One poll cycle. Machines, other machines' agents and CI are asked on a
// full cycle only; between them they live on from prev.
SnapPtr fetch(const Client& c, const SnapPtr& prev, bool full);

// Whether poll cycle n (counted from 1) is a full one.
inline bool fullCycle(uint64_t n) { return n % 5 == 0; }

}  // namespace kelm::tui
