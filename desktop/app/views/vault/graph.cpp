#include "desktop/app/views/vault/graph.hpp"

#include <algorithm>
#include <cmath>

namespace varlith::vault_view {

namespace {

// Every pair is pushed apart up to this many notes; above, the notes far
// from one another push as groups (a quadtree over the points, a group
// taken whole when it is small beside its distance), which keeps a round
// near n log n instead of n squared with a look a reader cannot tell apart.
constexpr std::size_t kEveryPairUpTo = 128;
constexpr float kOpening = 0.9f;  // a group's width over its distance, below which it pushes whole
constexpr int kDeepest = 24;      // points closer than a cell this deep share it
constexpr std::uint32_t kLeaf = 8;  // points a leaf holds before it splits

// How hard two points this far apart (squared) push along their offset.
float repulsion(float distance2) { return 3600.f / std::max(distance2, 0.01f); }

class Quadtree {
 public:
  void build(const std::vector<GraphPoint>& p) {
    cells_.clear();
    next_.assign(p.size(), -1);
    float min_x = p[0].x, max_x = min_x, min_y = p[0].y, max_y = min_y;
    for (const GraphPoint& q : p) {
      min_x = std::min(min_x, q.x), max_x = std::max(max_x, q.x);
      min_y = std::min(min_y, q.y), max_y = std::max(max_y, q.y);
    }
    float half = std::max(std::max(max_x - min_x, max_y - min_y) / 2, 1.f) * 1.001f;
    cells_.push_back(Cell{(min_x + max_x) / 2, (min_y + max_y) / 2, half});
    for (std::size_t i = 0; i < p.size(); i++) insert(p, std::int32_t(i));
    for (Cell& c : cells_)
      if (c.count) c.sum_x /= float(c.count), c.sum_y /= float(c.count);
  }

  // What every other point does to point i, added to `d`.
  void push(const std::vector<GraphPoint>& p, std::size_t i, GraphPoint& d) {
    const GraphPoint at = p[i];
    stack_.clear();
    stack_.push_back(0);
    while (!stack_.empty()) {
      const Cell& c = cells_[std::size_t(stack_.back())];
      stack_.pop_back();
      if (c.count == 0) continue;
      if (c.count > 1) {
        float dx = at.x - c.sum_x, dy = at.y - c.sum_y;
        float distance2 = dx * dx + dy * dy;
        float width = 2 * c.half;
        // A cell holding the point itself is opened, so no point pushes itself.
        bool holds = std::abs(at.x - c.x) <= c.half && std::abs(at.y - c.y) <= c.half;
        if (!holds && width * width < kOpening * kOpening * distance2) {
          float f = float(c.count) * repulsion(distance2);
          d.x += dx * f, d.y += dy * f;
          continue;
        }
      }
      if (c.child < 0) {
        for (std::int32_t j = c.first; j >= 0; j = next_[std::size_t(j)]) {
          if (std::size_t(j) == i) continue;
          float dx = at.x - p[std::size_t(j)].x, dy = at.y - p[std::size_t(j)].y;
          float f = repulsion(dx * dx + dy * dy);
          d.x += dx * f, d.y += dy * f;
        }
        continue;
      }
      for (std::int32_t k = 0; k < 4; k++)
        if (cells_[std::size_t(c.child + k)].count) stack_.push_back(c.child + k);
    }
  }

 private:
  struct Cell {
    float x, y, half;  // the centre and half the width
    float sum_x = 0, sum_y = 0;  // of its points; once built, their centre
    std::uint32_t count = 0;
    std::int32_t child = -1;  // the first of four, or none for a leaf
    std::int32_t first = -1;  // a leaf's points, linked through next_
    int depth = 0;
  };

  void insert(const std::vector<GraphPoint>& p, std::int32_t i) {
    const GraphPoint q = p[std::size_t(i)];
    std::size_t at = 0;
    for (;;) {
      {
        Cell& c = cells_[at];
        c.count++, c.sum_x += q.x, c.sum_y += q.y;
        if (c.child < 0) {
          if (c.count <= kLeaf || c.depth >= kDeepest) {
            next_[std::size_t(i)] = c.first;
            c.first = i;
            return;
          }
        }
      }
      if (cells_[at].child < 0) split(p, at);
      at = std::size_t(cells_[at].child + quadrant(cells_[at], q));
    }
  }

  // A leaf of one point made four, its point moved into one of them.
  void split(const std::vector<GraphPoint>& p, std::size_t at) {
    const Cell parent = cells_[at];
    const float h = parent.half / 2;
    cells_[at].child = std::int32_t(cells_.size());
    for (int k = 0; k < 4; k++)
      cells_.push_back(Cell{parent.x + (k & 1 ? h : -h), parent.y + (k & 2 ? h : -h), h, 0, 0, 0, -1, -1,
                            parent.depth + 1});
    cells_[at].first = -1;
    for (std::int32_t j = parent.first; j >= 0;) {
      const std::int32_t after = next_[std::size_t(j)];
      const GraphPoint q = p[std::size_t(j)];
      Cell& c = cells_[std::size_t(cells_[at].child + quadrant(parent, q))];
      c.count++, c.sum_x += q.x, c.sum_y += q.y;
      next_[std::size_t(j)] = c.first;
      c.first = j;
      j = after;
    }
  }

  static std::int32_t quadrant(const Cell& c, GraphPoint q) { return (q.x >= c.x ? 1 : 0) + (q.y >= c.y ? 2 : 0); }

  std::vector<Cell> cells_;
  std::vector<std::int32_t> next_;
  std::vector<std::int32_t> stack_;
};

}  // namespace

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
  Quadtree tree;
  float t = 80.f;
  for (int round = 0; round < out.iterations; round++) {
    std::fill(d.begin(), d.end(), GraphPoint{});
    if (n <= kEveryPairUpTo) {
      for (std::size_t i = 0; i < n; i++)
        for (std::size_t j = i + 1; j < n; j++) {
          float dx = p[i].x - p[j].x, dy = p[i].y - p[j].y;
          float f = repulsion(dx * dx + dy * dy);
          d[i].x += dx * f, d[i].y += dy * f;
          d[j].x -= dx * f, d[j].y -= dy * f;
        }
    } else {
      tree.build(p);
      for (std::size_t i = 0; i < n; i++) tree.push(p, i, d[i]);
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
