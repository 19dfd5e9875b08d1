/*
 * Turns the graph's nodes and edges into canvas positions, and zoom and pan into new zoom and pan,
 * keeping no state between calls. For the automatic layout, ids are first hashed into a NodeIndex,
 * edges become pairs of node places through it, and layout_slots then works on plain places;
 * layout_nodes runs these steps in that order and keys the result by id. node_point turns a slot
 * into pixels. The window scope works on id strings instead, walking the edges down and then up.
 */
#include "desktop/app/views/graph/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace varlith::graph {

namespace {
float clamp_zoom(float z) { return std::min(std::max(z, kMinZoom), kMaxZoom); }

// The canvas point under m stays under it at the new zoom.
ZoomPan zoom_about(ZoomPan at, float z, ui::Point m) {
  ZoomPan out;
  out.zoom = z;
  // Undo the old pan and zoom to get the canvas point, then solve for the pan that draws it at m
  // again. From zoom 1 and pan 0 to zoom 2 about x = 100: 100 - 2 * 100 = -100, and 2 * 100 - 100
  // is 100 again.
  out.pan = {m.x - z * ((m.x - at.pan.x) / at.zoom), m.y - z * ((m.y - at.pan.y) / at.zoom)};
  return out;
}
}  // namespace

ZoomPan zoom_step(ZoomPan at, float factor, ui::Size viewport) {
  return zoom_about(at, clamp_zoom(at.zoom * factor), {viewport.w / 2, viewport.h / 2});
}

ZoomPan wheel(ZoomPan at, ui::Point delta, bool zoom_key, ui::Point pointer) {
  if (!zoom_key) return {at.zoom, {at.pan.x + delta.x, at.pan.y + delta.y}};
  // The exponential keeps the factor positive and lets opposite deltas cancel: +10 gives about
  // 1.105, -10 about 0.905, until a limit clamps the zoom.
  return zoom_about(at, clamp_zoom(at.zoom * std::exp(0.01f * delta.y)), pointer);
}

std::optional<ZoomPan> fit(const std::vector<CardBox>& cards, ui::Size viewport) {
  if (cards.empty() || viewport.w < 1 || viewport.h < 1) return std::nullopt;
  float left = cards[0].at.x, top = cards[0].at.y, right = left + kCardWidth, bottom = top + cards[0].height;
  for (const auto& c : cards) {
    left = std::min(left, c.at.x);
    top = std::min(top, c.at.y);
    right = std::max(right, c.at.x + kCardWidth);
    bottom = std::max(bottom, c.at.y + c.height);
  }
  float w = right - left, h = bottom - top;
  // The 48 leaves 24 px on each side. A viewport smaller than that makes z negative, which the
  // clamp below lifts to kMinZoom.
  float z = std::min((viewport.w - 48) / w, (viewport.h - 48) / h);
  z = std::min(std::max(z, kMinZoom), kMaxFitZoom);
  // Subtracting left * z and top * z moves the cards' own corner to the wanted place. One 220 by
  // 74 card at (24, 24) in 1280 by 800 gets zoom 1 and pan (530 - 24, 24 - 24) = (506, 0).
  return ZoomPan{z, {(viewport.w - w * z) / 2 - left * z, std::min((viewport.h - h * z) / 2, 24.0f) - top * z}};
}

NodeIndex::NodeIndex(std::span<const GraphNode> nodes) {
  // A power of two, so that `& mask` can stand for the modulo, and at least twice the nodes, so
  // that a free slot always remains to end a probe. Nine nodes need 18 and get 32.
  std::size_t size = 16;
  while (size < nodes.size() * 2) size *= 2;
  table_.assign(size, 0);
  entries_.reserve(nodes.size());
  first_of.reserve(nodes.size());
  std::size_t text = 0;
  for (const auto& n : nodes) text += n.id.size();
  ids_.reserve(text);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string& id = nodes[i].id;
    std::size_t slot = std::hash<std::string_view>{}(id) & mask;
    for (;; slot = (slot + 1) & mask) {
      if (table_[slot] == 0) {
        // Entries hold offsets into ids_, not pointers, so they stay valid when the text moves or
        // the index is copied.
        entries_.push_back({std::uint32_t(i), std::uint32_t(ids_.size()), std::uint32_t(id.size())});
        ids_ += id;
        table_[slot] = std::uint32_t(entries_.size());
        first_of.push_back(i);
        break;
      }
      const Entry& e = entries_[table_[slot] - 1];
      if (id_of(e) == id) {
        first_of.push_back(e.node);
        break;
      }
    }
  }
}

std::optional<std::size_t> NodeIndex::find(std::string_view id) const {
  // A default-built index has no table, and the mask below would wrap around.
  if (table_.empty()) return std::nullopt;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(id) & mask; table_[slot] != 0; slot = (slot + 1) & mask) {
    const Entry& e = entries_[table_[slot] - 1];
    if (id_of(e) == id) return e.node;
  }
  return std::nullopt;
}

EdgeEnds edge_ends(const NodeIndex& index, std::span<const GraphEdge> edges) {
  EdgeEnds out;
  out.reserve(edges.size());
  for (const auto& e : edges) {
    auto f = index.find(e.from), t = index.find(e.to);
    // An unresolved edge still gets an element, so ends[i] keeps belonging to edges[i].
    if (!f || !t) out.emplace_back();
    else out.emplace_back(std::pair{*f, *t});
  }
  return out;
}

std::vector<Slot> layout_slots(std::span<const GraphNode> nodes, const NodeIndex& index, const EdgeEnds& ends) {
  // Children by node index; the first edge into a node wins.
  std::vector<std::vector<std::size_t>> children(nodes.size());
  std::vector<bool> has_parent(nodes.size(), false);
  for (const auto& e : ends) {
    // One parent at most per node makes whatever hangs below a parentless node a plain tree.
    if (!e || e->first == e->second || has_parent[e->second]) continue;
    has_parent[e->second] = true;
    children[e->first].push_back(e->second);
  }
  // Children in the node list's order; a node listed twice sorts by its
  // later place.
  std::vector<std::size_t> last(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) last[index.first_of[i]] = i;
  for (auto& c : children)
    std::stable_sort(c.begin(), c.end(), [&](std::size_t a, std::size_t b) { return last[a] < last[b]; });

  std::vector<bool> visited(nodes.size(), false);
  std::vector<std::optional<Slot>> placed(nodes.size());
  float counter = 0;
  // The subtree walk with an explicit stack: a frame is a node and how many
  // of its children were walked; the first and last child slots make the
  // parent's.
  struct Frame {
    std::size_t node;
    std::uint32_t depth;
    std::size_t next = 0;
    std::optional<float> first, last;
  };
  std::vector<Frame> stack;
  auto walk = [&](std::size_t root) {
    auto enter = [&](std::size_t n, std::uint32_t depth) -> std::optional<float> {
      if (visited[n]) return placed[n] ? placed[n]->slot : 0.0f;  // met again: never placed twice
      visited[n] = true;
      stack.push_back({n, depth});
      return std::nullopt;
    };
    enter(root, 0);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& kids = children[f.node];
      if (f.next < kids.size()) {
        std::size_t child = kids[f.next++];
        // Read before enter, whose push can move the stack's frames and leave f dangling.
        std::uint32_t depth = f.depth + 1;
        if (auto slot = enter(child, depth)) {
          Frame& again = stack[stack.size() - 1];
          if (!again.first) again.first = *slot;
          again.last = *slot;
        }
        continue;
      }
      float slot;
      if (kids.empty()) slot = counter++;
      else slot = (*f.first + *f.last) / 2;
      placed[f.node] = Slot{slot, f.depth};
      stack.pop_back();
      if (!stack.empty()) {
        Frame& parent = stack.back();
        if (!parent.first) parent.first = slot;
        parent.last = slot;
      }
    }
  };
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!has_parent[i]) walk(i);
  // In a cycle such as A to B to A each node has a parent, so no walk starts there; nodes hanging
  // below a cycle are missed likewise and placed here too.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!placed[i]) placed[i] = Slot{counter++, 0};
  std::vector<Slot> out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = *placed[index.first_of[i]];
  return out;
}

Layout layout_nodes(std::span<const GraphNode> nodes, std::span<const GraphEdge> edges) {
  const NodeIndex index = index_nodes(nodes);
  const std::vector<Slot> slots = layout_slots(nodes, index, edge_ends(index, edges));
  Layout layout;
  layout.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) layout.emplace(nodes[i].id, slots[i]);
  return layout;
}

std::optional<ui::Point> node_point(const std::string& id, const std::unordered_map<std::string, ui::Point>& manual,
                                    const Layout& layout, float tallest) {
  if (auto m = manual.find(id); m != manual.end()) return m->second;
  auto l = layout.find(id);
  if (l == layout.end()) return std::nullopt;
  // Slot 1.5 at depth 2 with a tallest card of 100 gives x = 24 + 244 * 1.5 = 390 and y = 24 + 156
  // * 2 = 336.
  return ui::Point{kMargin + kSlotPitch * l->second.slot,
                   kMargin + (std::max(tallest, kMinCardHeight) + kRowGap) * float(l->second.depth)};
}

Scoped window_scope_of(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges, std::int64_t window) {
  std::unordered_map<std::string, std::vector<std::size_t>> out_edges, in_edges;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    out_edges[edges[i].from].push_back(i);
    in_edges[edges[i].to].push_back(i);
  }
  std::unordered_set<std::string> below;
  std::vector<std::string> todo;
  for (const auto& n : nodes)
    if (n.kind == "pane" && n.session.empty() && n.window && *n.window == window && below.insert(n.id).second)
      todo.push_back(n.id);
  while (!todo.empty()) {
    // Moved out before the pop, as the pushes below reuse that storage.
    std::string id = std::move(todo.back());
    todo.pop_back();
    if (auto it = out_edges.find(id); it != out_edges.end())
      for (auto e : it->second)
        if (below.insert(edges[e].to).second) todo.push_back(edges[e].to);
  }
  Scoped s;
  // The climb starts from everything below, not just the window's panes, so another parent of a
  // descendant becomes context too. Context nodes are not walked down again: with a lead over w1
  // and w2 and only w1 in the window, the lead is kept and w2 is not.
  for (const auto& id : below) todo.push_back(id);
  while (!todo.empty()) {
    std::string id = std::move(todo.back());
    todo.pop_back();
    if (auto it = in_edges.find(id); it != in_edges.end())
      for (auto e : it->second) {
        const auto& from = edges[e].from;
        if (!below.count(from) && s.context.insert(from).second) todo.push_back(from);
      }
  }
  // The sets have no order, so filtering the input lists keeps the order that the layout depends
  // on.
  for (const auto& n : nodes)
    if (below.count(n.id) || s.context.count(n.id)) s.nodes.push_back(n);
  for (const auto& e : edges)
    if ((below.count(e.from) || s.context.count(e.from)) && (below.count(e.to) || s.context.count(e.to)))
      s.edges.push_back(e);
  return s;
}

std::unordered_map<std::string, std::string> collect_orch_parents(std::span<const GraphEdge> edges) {
  std::unordered_map<std::string, std::string> out;
  // Assignment lets a later edge replace an earlier one, whereas layout_slots keeps the first edge
  // of whatever kind, so the two can name different parents for one node.
  for (const auto& e : edges)
    if (e.kind == "orch") out[e.to] = e.from;
  return out;
}

}  // namespace varlith::graph
