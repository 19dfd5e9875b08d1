// The shared lists' orders, each over a table of elements sorted stably,
// so the expected lists also show which elements tie.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app/model/orders.hpp"

namespace {

using namespace varlith;
using varlith::core::agents::AgentPane;

SavedTarget remote(std::string slug, std::string name = "") { return RemoteTarget{std::move(slug), std::move(name)}; }

// An empty name leaves the slug alone, so remote("") prints as empty text and stays distinct from
// "local".
std::string label(const SavedTarget& m) {
  if (std::holds_alternative<LocalTarget>(m)) return "local";
  auto& r = std::get<RemoteTarget>(m);
  return r.slug + (r.name.empty() ? "" : "(" + r.name + ")");
}

// Takes the items by value, so the caller's table keeps its order. The sort has to be stable: tied
// elements then stay in input order, which makes the expected lists exact.
template <class T, class Less, class Label>
std::vector<std::string> sorted(std::vector<T> items, Less less, Label label) {
  std::stable_sort(items.begin(), items.end(), less);
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(label(i));
  return out;
}

MachineRow row(SavedTarget m, std::string id, std::string session = "s", std::int64_t window = 0) {
  AgentPane p;
  p.id = std::move(id);
  p.session = std::move(session);
  p.window = window;
  return {std::move(m), std::move(p)};
}

TEST(Orders, MachinesThisOneFirstThenBySlugAlone) {
  auto by = [](std::vector<SavedTarget> ms) { return sorted(ms, machine_ref_order, label); };
  EXPECT_EQ(by({remote("b"), LocalTarget{}, remote("a")}), (std::vector<std::string>{"local", "a", "b"}));
  EXPECT_EQ(by({remote(""), LocalTarget{}}), (std::vector<std::string>{"local", ""}));
  // Slugs compare by character code with no case folding: "B" is 0x42, "a" 0x61 and "~" 0x7E.
  EXPECT_EQ(by({remote("a"), remote("B"), remote("~")}), (std::vector<std::string>{"B", "a", "~"}));
  // one slug, two names: equal, so the list's order stands either way
  EXPECT_EQ(by({remote("x", "Two"), remote("x", "One")}), (std::vector<std::string>{"x(Two)", "x(One)"}));
  // The pair above entered the other way round: a comparison that looked at names would give one
  // order for both inputs.
  EXPECT_EQ(by({remote("x", "One"), remote("x", "Two")}), (std::vector<std::string>{"x(One)", "x(Two)"}));
  EXPECT_FALSE(machine_ref_order(LocalTarget{}, LocalTarget{}));
  EXPECT_FALSE(machine_ref_order(remote(""), LocalTarget{}));
}

TEST(Orders, CoordinatorWorkersOwnMachineThenSlugSessionWindowPane) {
  auto ids = [](const MachineRow& r) { return label(r.machine) + ":" + r.row.session + ":" +
                                              std::to_string(r.row.window) + ":" + r.row.id; };
  SavedTarget coordinator = remote("m", "Main");
  std::vector<MachineRow> rows = {
      row(remote("z"), "%1"),          row(LocalTarget{}, "%2"),      row(remote("m", "Other"), "%3"),
      row(coordinator, "%9", "s", 2),  row(coordinator, "%10", "s", 2), row(coordinator, "%4", "s", -1),
      row(coordinator, "%5", "a", 7),  row(remote("M"), "%6"),        row(remote(""), "%1", "s", 0),
      row(LocalTarget{}, "%1", "s", 0)};
  auto less = [&](const MachineRow& a, const MachineRow& b) { return coordinator_worker_order(coordinator, a, b); };
  // The whole target decides whether a row is the coordinator's, name included: m(Main) leads
  // while m(Other) sorts by slug among the rest. Within m(Main), session "a" with window 7
  // precedes session "s" with window -1, so session outranks window; -1 precedes 2 as a number;
  // and "%10" precedes "%9" because ids compare as text.
  EXPECT_EQ(sorted(rows, less, ids),
            (std::vector<std::string>{"m(Main):a:7:%5", "m(Main):s:-1:%4", "m(Main):s:2:%10", "m(Main):s:2:%9",
                                      // an empty slug ties with this machine; full ties keep their order
                                      ":s:0:%1", "local:s:0:%1", "local:s:0:%2", "M:s:0:%6", "m(Other):s:0:%3",
                                      "z:s:0:%1"}));
  // on this machine's coordinator its own rows come first, before an empty slug's
  auto local_less = [](const MachineRow& a, const MachineRow& b) {
    return coordinator_worker_order(LocalTarget{}, a, b);
  };
  // The ids run against the expected order: "%1" would precede "%2" if the pane id decided, so the
  // machine must outrank it.
  EXPECT_EQ(sorted(std::vector{row(remote(""), "%1"), row(LocalTarget{}, "%2")}, local_less, ids),
            (std::vector<std::string>{"local:s:0:%2", ":s:0:%1"}));
}

TEST(Orders, OrphansBySlugThenPaneIdAsText) {
  auto orphan = [](SavedTarget m, std::string id) {
    AgentPane p;
    p.id = std::move(id);
    // Every orphan gets the same PaneRef, so that field cannot influence the order.
    return OrphanedWorker{p, std::move(m), PaneRef{LocalTarget{}, "%0"}};
  };
  auto ids = [](const OrphanedWorker& o) { return label(o.machine) + ":" + o.pane.id; };
  std::vector<OrphanedWorker> list = {orphan(remote("b"), "%9"), orphan(remote("b"), "%10"), orphan(remote("a"), "%1"),
                                      orphan(LocalTarget{}, "%3"), orphan(remote("A"), "%2"), orphan(remote(""), "%3")};
  // "%10" comes before "%9" though it was entered later, so the ids are neither compared as
  // numbers nor left as a tie.
  EXPECT_EQ(sorted(list, orphan_worker_order, ids),
            (std::vector<std::string>{"local:%3", ":%3", "A:%2", "a:%1", "b:%10", "b:%9"}));
}

TEST(Orders, GraphChildrenFollowTheNodeListTheLaterTwinHolds) {
  std::vector<varlith::core::graph::GraphNode> nodes(4);
  for (auto [i, id] : {std::pair{0, "x"}, {1, "y"}, {2, "z"}, {3, "x"}}) nodes[i].id = id;
  NodePositions index = node_positions(nodes);
  EXPECT_EQ(index.at("x"), 3u);
  auto less = [&](const std::string& a, const std::string& b) { return graph_child_order(index, a, b); };
  // "x" stands at 0 and 3 in the node list. Held at 3, it follows "y" at 1 and "z" at 2; held at
  // 0, it would come first.
  EXPECT_EQ(sorted(std::vector<std::string>{"x", "z", "y"}, less, [](auto& s) { return s; }),
            (std::vector<std::string>{"y", "z", "x"}));
}

TEST(Orders, FolderDocumentsByLowerCasedTitleThenNewest) {
  struct Doc {
    const char* title;
    std::int64_t created;
  } table[] = {{"b", 1}, {"B", 5}, {"", 0}, {"a", 3},
                 {"A", 3}, {"\xCE\x91\xCE\xA3", 1}, {"\xCE\xB1\xCF\x82", 2}, {"ab", 9}, {"\xCE\xB1\xCF\x83", 9}};
  std::vector<varlith::core::docs::DocMeta> docs;
  for (auto& d : table) {
    docs.emplace_back();
    docs.back().title = d.title;
    docs.back().createdAt = d.created;
  }
  std::vector<std::uint64_t> positions(docs.size());
  for (std::size_t i = 0; i < positions.size(); i++) positions[i] = i;
  // Position 1 ("B", 5) precedes 0 ("b", 1) because their titles tie and the newer wins; 6
  // (created 2) precedes 5 (created 1) likewise. Position 8 comes last although its 9 is later
  // than both, since the title outranks the date.
  auto less = [&](std::uint64_t a, std::uint64_t b) { return folder_doc_order(docs, a, b); };
  // "a"/"A" tie fully and keep their positions; the closing capital sigma
  // of "ΑΣ" lower-cases to the final sigma, so it ties with "ας", not "ασ"
  EXPECT_EQ(sorted(positions, less, [](std::uint64_t p) { return std::to_string(p); }),
            (std::vector<std::string>{"2", "3", "4", "7", "1", "0", "6", "5", "8"}));
}

}  // namespace
