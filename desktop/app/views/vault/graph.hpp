#pragma once
// The note graph's layout: every note a point, pushed apart pairwise,
// pulled together along its links and toward the middle, cooling as it
// goes. Computed in 32-bit floats in one fixed order of steps, so a layout
// is the same wherever it runs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

struct GraphPoint {
  float x = 0, y = 0;
};

struct GraphCache {
  std::vector<std::string> nodes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  std::vector<GraphPoint> positions;
  std::vector<std::uint64_t> degrees;
  std::uint64_t revision = 0;
  int iterations = 0;
};

// 200 rounds up to 2,000 notes, 40 above; none for one note or none.
int graph_iterations(std::size_t nodes);
GraphCache lay_out_graph(vault::LinkGraph graph, std::uint64_t revision);

// Where a layout is drawn on a canvas of w × h px: a scale and a centre.
struct GraphFit {
  float scale = 1, cx = 0, cy = 0, w = 0, h = 0;
  GraphPoint at(GraphPoint p) const { return {(p.x - cx) * scale + w / 2, (p.y - cy) * scale + h / 2}; }
};
GraphFit fit_graph(const std::vector<GraphPoint>& positions, float w, float h);

}  // namespace varlith::vault_view
