#pragma once
// This machine's windows whose agent waits for the user: (session, window
// index) to the text of what it asks.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace varlith::workspace::model {

struct Waiting {
  std::map<std::pair<std::string, std::int64_t>, std::string> waiting;
};

}  // namespace varlith::workspace::model
