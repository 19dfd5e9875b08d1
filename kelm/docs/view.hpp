#pragma once
// A list of documents arranged as a tree for reading in a terminal: by the
// run and worker each was sent to, by the day it was made, or by where it
// came from (session, window, coding agent session).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/docs/meta.hpp"
#include "kelm/docs/sent.hpp"

namespace kelm::docs {

struct Node {
  std::string name;
  std::vector<std::string> docs;  // ids placed here, newest first
  std::vector<Node> children;
  int count = 0;  // documents here and below; one placed twice counts twice
  // Fills every count below and including this node and sorts the children.
  int settle(bool byDate);
};
Json ToJSON(const Node& n);

// The offset of the time zone from UTC, in seconds, at a moment (Unix ms).
using ZoneOffset = std::function<int(int64_t unixMs)>;

// The tree for grouping "run", "date" or "where"; none for any other.
// sends maps a document id to where orchestration sent it; zone is the
// machine's local one when empty.
std::optional<Node> View(std::string_view grouping, const std::vector<Meta>& docs,
                         const std::map<std::string, std::vector<Sent>>& sends, ZoneOffset zone = {});
std::vector<std::string> wherePath(const Meta& m);
// The label of a coding agent session's node: "api-server · 3f9a2c1b".
std::string AgentNode(std::string_view sessionID, std::string_view cwd);
// Names with a leading number in its order: "2 build" before "10 test".
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace kelm::docs
