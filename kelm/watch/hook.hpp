#pragma once
// The hook intake's wire record: what the machine's hook client posts and the
// spool keeps, one JSON value each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::watch {

// The hook wire record, the body of POST /api/hook and a spool line.
struct Event {
  std::string kind, pane, socket, event;
  int64_t at = 0;
  Json data = Json::object();
  bool replay = false;
  bool background = false;
};
// One JSON value as an Event; a key of the wrong type fails.
Result<Event> decodeEvent(std::string_view body);

}  // namespace kelm::watch
