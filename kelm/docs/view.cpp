/*
 * Builds a tree of named nodes from a flat list of documents and gives it as JSON. View sorts the
 * documents newest first, works out a path of node names for each from the chosen grouping, and
 * hands path and id to place, which makes the missing nodes on the way down. settle runs once all
 * are placed, since it fills the counts and puts the children in order. Without it the counts stay
 * 0.
 */
#include "kelm/docs/view.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "kelm/base/paths.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::docs {

namespace {

// The offset is looked up for the given moment, so documents from summer and winter each get the
// one in force then.
int localOffset(int64_t unixMs) {
  std::time_t t = std::time_t(unixMs / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return int(tm.tm_gmtoff);
}

// The value and length of a name's leading run of ASCII digits.
std::pair<uint64_t, std::size_t> leadingInt(std::string_view s) {
  uint64_t v = 0;
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    // A run too long for 64 bits sticks at UINT64_MAX instead of wrapping round to a small number.
    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + uint64_t(s[n] - '0');
    ++n;
  }
  return {v, n};
}

// An empty path puts the id on the root itself. Growing a children vector moves only the nodes in
// it, never the parent that at points to.
void place(Node& root, const std::vector<std::string>& path, const std::string& id) {
  Node* at = &root;
  for (const auto& name : path) {
    auto it = std::find_if(at->children.begin(), at->children.end(), [&](const Node& c) { return c.name == name; });
    if (it == at->children.end()) {
      at->children.push_back(Node{name, {}, {}, 0});
      at = &at->children.back();
    } else {
      at = &*it;
    }
  }
  at->docs.push_back(id);
}

std::string day(int64_t ms, const ZoneOffset& zone) {
  // Division rounds toward zero, so times before 1970 need one second less: -1 ms gives second -1,
  // which is still 1969-12-31 in UTC. The zone is added here, hence gmtime_r below.
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0) + zone(ms);
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  auto [va, na] = leadingInt(a);
  auto [vb, nb] = leadingInt(b);
  // Equal numbers, or a name without one, fall through to byte order, so "a10" comes before "a9".
  if (na > 0 && nb > 0 && va != vb) return va < vb;
  return a < b;
}

int Node::settle(bool byDate) {
  count = int(docs.size());
  for (auto& c : children) count += c.settle(byDate);
  // Day names are year-month-day with fixed widths, so the greater string is the later day.
  if (byDate)
    std::stable_sort(children.begin(), children.end(), [](const Node& x, const Node& y) { return x.name > y.name; });
  else
    std::stable_sort(children.begin(), children.end(),
                     [](const Node& x, const Node& y) { return naturalLess(x.name, y.name); });
  return count;
}

Json ToJSON(const Node& n) {
  Json j = Json::object();
  j["name"] = n.name;
  if (!n.docs.empty()) j["docs"] = n.docs;
  if (!n.children.empty()) {
    Json kids = Json::array();
    for (const auto& c : n.children) kids.push_back(ToJSON(c));
    j["children"] = std::move(kids);
  }
  j["count"] = n.count;
  return j;
}

std::string AgentNode(std::string_view sessionID, std::string_view cwd) {
  std::string id(sessionID.substr(0, utf8_prefix(sessionID, 8)));
  if (cwd.empty()) return id;
  std::string last = base_name(cwd);
  if (last == "." || last == "/") return id;
  return last + " · " + id;
}

// The path ends at the first missing level: a window name without a window number is ignored, and
// so is an agent session.
std::vector<std::string> wherePath(const Meta& m) {
  if (m.session.empty()) return {};
  std::vector<std::string> path{m.session};
  if (!m.window) return path;
  path.push_back(std::to_string(*m.window) + (m.windowName.empty() ? "" : " " + m.windowName));
  if (m.agentSession.empty()) return path;
  path.push_back(AgentNode(m.agentSession, m.agentCwd));
  return path;
}

std::optional<Node> View(std::string_view grouping, const std::vector<Meta>& list,
                         const std::map<std::string, std::vector<Sent>>& sends, ZoneOffset zone) {
  if (grouping != "run" && grouping != "date" && grouping != "where") return std::nullopt;
  if (!zone) zone = localOffset;
  static const RE2 runFolder(R"((?:^|/)(r-[0-9a-f]{8})(?:/|$))");
  std::vector<Meta> docs = list;
  // Placing in this order is what keeps the ids in each node newest first; equal times keep the
  // order of the list.
  std::stable_sort(docs.begin(), docs.end(), [](const Meta& a, const Meta& b) { return a.createdAt > b.createdAt; });
  Node root;
  for (const auto& d : docs) {
    if (grouping == "run") {
      std::string run;
      // Recorded sends win over the folder name. A document sent to two workers is placed under
      // both and counted twice.
      if (auto it = sends.find(d.id); it != sends.end() && !it->second.empty()) {
        for (const auto& s : it->second) place(root, {s.Run, s.Worker}, d.id);
      } else if (RE2::PartialMatch(d.folder, runFolder, &run)) {
        place(root, {run}, d.id);
      } else {
        place(root, {}, d.id);
      }
    } else if (grouping == "date") {
      place(root, {day(d.createdAt, zone)}, d.id);
    } else {
      place(root, wherePath(d), d.id);
    }
  }
  root.settle(grouping == "date");
  return root;
}

}  // namespace kelm::docs
