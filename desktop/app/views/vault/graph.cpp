#include "desktop/app/views/vault/graph.hpp"

#include <algorithm>
#include <cmath>

namespace varlith::vault_view {

int graph_iterations(std::size_t nodes) {
  if (nodes <= 1) return 0;
  return nodes <= 2000 ? 200 : 40;
}

GraphCache lay_out_graph(vault::LinkGraph graph, std::uint64_t revision) {
  GraphCache out;
  out.nodes = std::move(graph.nodes);
  out.edges = std::move(graph.edges);
  out.revision = revision;
  const std::size_t n = out.nodes.size();
  // Edges naming a node past the list would read outside it.
  std::erase_if(out.edges, [n](const auto& e) { return e.first >= n || e.second >= n; });
  std::vector<GraphPoint>& p = out.positions;
  p.resize(n);
  for (std::size_t i = 0; i < n; i++) {
    float r = 30.f * std::sqrt(float(i + 1));
    float a = float(i) * 2.399963f;
    p[i] = {r * std::cos(a), r * std::sin(a)};
  }
  out.iterations = graph_iterations(n);
  std::vector<GraphPoint> d(n);
  float t = 80.f;
  for (int round = 0; round < out.iterations; round++) {
    std::fill(d.begin(), d.end(), GraphPoint{});
    for (std::size_t i = 0; i < n; i++)
      for (std::size_t j = i + 1; j < n; j++) {
        float dx = p[i].x - p[j].x, dy = p[i].y - p[j].y;
        float s = std::max(dx * dx + dy * dy, 0.01f);
        float f = 3600.f / s;
        d[i].x += dx * f, d[i].y += dy * f;
        d[j].x -= dx * f, d[j].y -= dy * f;
      }
    for (auto [a, b] : out.edges) {
      float dx = p[a].x - p[b].x, dy = p[a].y - p[b].y;
      float k = std::max(std::sqrt(dx * dx + dy * dy), 0.1f) / 60.f;
      d[a].x -= dx * k, d[a].y -= dy * k;
      d[b].x += dx * k, d[b].y += dy * k;
    }
    for (std::size_t i = 0; i < n; i++) {
      d[i].x -= p[i].x * 0.05f, d[i].y -= p[i].y * 0.05f;
      float l = std::max(std::sqrt(d[i].x * d[i].x + d[i].y * d[i].y), 0.01f);
      float step = std::min(l, t);
      p[i].x += d[i].x / l * step, p[i].y += d[i].y / l * step;
    }
    t = std::max(t * 0.97f, 1.f);
  }
  out.degrees.assign(n, 0);
  for (auto [a, b] : out.edges) out.degrees[a]++, out.degrees[b]++;
  return out;
}

GraphFit fit_graph(const std::vector<GraphPoint>& positions, float w, float h) {
  GraphFit fit{1, 0, 0, w, h};
  // No notes, no extremes: the fit stays as it is.
  if (positions.empty()) return fit;
  float min_x = positions[0].x, max_x = min_x, min_y = positions[0].y, max_y = min_y;
  for (const GraphPoint& p : positions) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  float scale = std::min((w - 120) / std::max(max_x - min_x, 1.f), (h - 120) / std::max(max_y - min_y, 1.f));
  fit.scale = std::clamp(scale, 0.05f, 3.f);
  fit.cx = (min_x + max_x) / 2, fit.cy = (min_y + max_y) / 2;
  return fit;
}

}  // namespace varlith::vault_view
