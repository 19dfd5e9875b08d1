#pragma once
// The connected terminals of the running share, as `kelm exit` lists them.

#include <cstdint>
#include <string>
#include <vector>

#include "kelm/state/state.hpp"

namespace kelm::cli {

// One connected terminal, as the agent's GET /api/clients answers it.
struct Row {
  std::string ID;
  std::string Session;
  std::string Client;
  int64_t Since = 0;  // Unix milliseconds
  std::string Address;
  std::string Device;
  std::string UserAgent;
  std::string Mux;  // the agent's multiplexer, empty for none
};

std::vector<Row> fetchRows(const state::Agent& a);
// "59s", "3m", "50h".
std::string since(int64_t ms);
std::string sinceAt(int64_t ms, int64_t nowMs);
// A device label from a user agent: "iPhone · Safari", "Linux", "curl".
std::string summarise(const std::string& userAgent);
// "1 window", "3 windows".
std::string plural(long long n, const std::string& word);
// Padded to n code points, and at least one space after.
std::string pad(const std::string& s, std::size_t n);
// The label a device gave itself, or one made from its user agent; never
// with terminal controls, since devices name themselves.
std::string deviceLabel(const Row& r);
// The table of connected terminals; rows must not be empty.
std::string renderRows(const std::vector<Row>& rows);

}  // namespace kelm::cli
