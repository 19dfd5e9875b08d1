#pragma once
// The graph canvas's geometry: zoom and pan with their limits, the fit of
// every card into the viewport, the automatic layout of the cards, and the
// nodes a window's scope keeps. Pure functions over the graph's nodes and
// edges; the answers come from other machines, so every walk is iterative
// and linear in the nodes and edges.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "desktop/core/records/graph.hpp"
#include "desktop/ui/platform/geometry.hpp"

namespace varlith::graph {

using core::graph::GraphEdge;
using core::graph::GraphNode;

inline constexpr float kCardWidth = 220, kSlotPitch = 244, kMargin = 24, kRowGap = 56, kMinCardHeight = 74;
inline constexpr float kMinZoom = 0.2f, kMaxZoom = 2.0f, kMaxFitZoom = 1.0f;

struct ZoomPan {
  float zoom = 1;
  ui::Point pan;
};

// One step by the factor (1.25 in, 0.8 out) about the viewport's centre.
ZoomPan zoom_step(ZoomPan at, float factor, ui::Size viewport);
// The wheel's delta in pixels (lines count 20 px): with Ctrl or Super it
// zooms about the pointer (relative to the viewport), else it pans.
ZoomPan wheel(ZoomPan at, ui::Point delta, bool zoom_key, ui::Point pointer);

struct CardBox {
  ui::Point at;
  float height = kMinCardHeight;
};
// Every card in view, centred across, never more than 24 px below the top,
// at most 100 %; none without a card or a viewport size.
std::optional<ZoomPan> fit(const std::vector<CardBox>& cards, ui::Size viewport);

// Automatic places: (slot in pitches, depth) per node id.
struct Slot {
  float slot = 0;
  std::uint32_t depth = 0;
  bool operator==(const Slot&) const = default;
};
using Layout = std::unordered_map<std::string, Slot>;
// The kept nodes' automatic places: each node under the parent of the
// first edge into it, children in kept order, parents centred over their
// children, trees side by side; nodes only inside cycles after them on row 0.
Layout layout_nodes(std::span<const GraphNode> nodes, std::span<const GraphEdge> edges);
inline Layout layout_nodes(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  return layout_nodes(std::span(nodes), std::span(edges));
}

// Each id's first node in a node list, and by node that first node's
// place: every walk over the cards finds an id once, and then goes by place.
// The ids lie end to end in one text and the table holds places in it, so
// that an index of 50,000 nodes is a few allocations, not one per id.
class NodeIndex {
 public:
  NodeIndex() = default;
  explicit NodeIndex(std::span<const GraphNode> nodes);
  // The place of the id's first node.
  std::optional<std::size_t> find(std::string_view id) const;
  std::vector<std::size_t> first_of;

 private:
  struct Entry {
    std::uint32_t node, at, size;
  };
  std::string ids_;
  std::vector<Entry> entries_;
  // Open addressing: an entry's place plus one, 0 for none.
  std::vector<std::uint32_t> table_;
  std::string_view id_of(const Entry& e) const { return std::string_view(ids_).substr(e.at, e.size); }
};
inline NodeIndex index_nodes(std::span<const GraphNode> nodes) { return NodeIndex(nodes); }
// By edge, the first nodes of its two ends; none: an end not in the list.
using EdgeEnds = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;
EdgeEnds edge_ends(const NodeIndex& index, std::span<const GraphEdge> edges);
// layout_nodes by node: each node's slot, the one its id's has.
std::vector<Slot> layout_slots(std::span<const GraphNode> nodes, const NodeIndex& index, const EdgeEnds& ends);

// The card's point: its manual position, else its automatic one with the
// tallest card's height; none without either.
std::optional<ui::Point> node_point(const std::string& id, const std::unordered_map<std::string, ui::Point>& manual,
                                    const Layout& layout, float tallest);

// What a window's scope keeps: the window's own pane nodes (of no other
// session), everything below them, and their ancestors as context.
struct Scoped {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::unordered_set<std::string> context;
};
Scoped window_scope_of(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges, std::int64_t window);

// The kept graph as the page reads it: in a session's scope the model's own
// lists, never copied, in a window's scope its `Scoped`. It holds neither.
struct KeptGraph {
  std::span<const GraphNode> nodes;
  std::span<const GraphEdge> edges;
  const std::unordered_set<std::string>* context = nullptr;
  KeptGraph() = default;
  KeptGraph(std::span<const GraphNode> n, std::span<const GraphEdge> e) : nodes(n), edges(e) {}
  KeptGraph(const Scoped& s) : nodes(s.nodes), edges(s.edges), context(&s.context) {}
  bool is_context(const std::string& id) const { return context && context->contains(id); }
};

// Worker id → coordinator id of the "orch" edges, the last edge winning.
std::unordered_map<std::string, std::string> collect_orch_parents(std::span<const GraphEdge> edges);
inline std::unordered_map<std::string, std::string> collect_orch_parents(const std::vector<GraphEdge>& edges) {
  return collect_orch_parents(std::span(edges));
}

}  // namespace varlith::graph
