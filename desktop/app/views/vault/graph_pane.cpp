// The graph tab: the vault's link graph laid out in a job and drawn as
// nodes over a canvas of its links, a click on a node opening its note.
#include <cmath>
#include <set>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/chart.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// Labels for every node up to this many notes; above, for the linked ones.
constexpr std::size_t kAllLabelsUpTo = 300;
constexpr std::uint64_t kLabelDegree = 4;

// The layout of the vault's current revision, computed in a job; until it
// comes the last one is drawn.
void request_layout(const VaultView& v, const VaultViewEntity& view) {
  GraphState& g = *v.graph;
  bool current = g.cache && g.cache->revision == v.revision;
  if (current || g.pending == v.revision || !v.exec || !v.app) return;
  g.pending = v.revision;
  ui::spawn_job<VaultView, GraphCache>(
      *v.embeds->pool, *v.exec, *v.app, view.downgrade(),
      [graph = vault::link_graph(*v.vault), revision = v.revision]() mutable {
        return lay_out_graph(std::move(graph), revision);
      },
      [](VaultView& v, Cx& cx, GraphCache laid) {
        if (v.graph->pending == laid.revision) v.graph->pending.reset();
        v.graph->cache = std::move(laid);
        cx.notify();
      });
}

// The links as lines between the nodes' places in the fit the nodes are
// drawn in.
std::function<void(const ui::Rect&, ui::PaintContext&)> graph_edges(const GraphCache& cache, const GraphFit& fit,
                                                                    ui::Color color) {
  std::vector<kit::Segment> segments;
  segments.reserve(cache.edges.size());
  for (auto [from, to] : cache.edges) {
    GraphPoint p = fit.at(cache.positions[from]), q = fit.at(cache.positions[to]);
    segments.push_back({{p.x, p.y}, {q.x, q.y}});
  }
  return kit::paint_segments(std::move(segments), color);
}

}  // namespace

ui::Element internal::graph_body(const VaultView& v, const VaultViewEntity& view, const Colors& c) {
  ui::Element box = body_box().id("graph").with([](ui::Style& s) {
    s.position = ui::Position::relative;
    s.overflow_x = s.overflow_y = ui::Overflow::hidden;
  });
  if (!v.vault) return box;
  request_layout(v, view);
  if (!v.graph->cache) return box;
  // The canvas draws with the cache it was built with, whatever comes later.
  auto cache = std::make_shared<const GraphCache>(*v.graph->cache);
  auto [w, h] = *v.graph_size;
  GraphFit fit = fit_graph(cache->positions, w, h);
  ui::Color line = faded(c.muted, 0.35f);
  box.child(ui::canvas(
                [size = v.graph_size](const ui::Rect& b, ui::AppWindow& window) {
                  if (size->first == b.w && size->second == b.h) return;
                  *size = {b.w, b.h};
                  window.refresh();
                },
                graph_edges(*cache, fit, line))
                .absolute()
                .top(px(0))
                .left(px(0))
                .w(pct(100))
                .h(pct(100)));
  if (w <= 0) return box;
  std::set<std::string_view> open;
  for (const NoteTab& t : v.tabs) open.insert(t.path);
  const std::size_t n = cache->nodes.size();
  for (std::size_t i = 0; i < n; i++) {
    std::uint64_t k = cache->degrees[i];
    float r = 2 * std::sqrt(float(k)) + 4;
    GraphPoint s = fit.at(cache->positions[i]);
    ui::Element node = ui::div()
                           .id(ui::element_id("gn", i))
                           .absolute()
                           .left(px(s.x - 70))
                           .top(px(s.y - r))
                           .w(px(140))
                           .flex_col()
                           .items(ui::Align::center)
                           .cursor(ui::CursorShape::hand)
                           .on_click(on_view(view, [path = cache->nodes[i]](VaultView& v, bool ctrl, Cx& cx) {
                             open_note(v, path, ctrl, cx);
                           }))
                           .child(ui::div()
                                      .w(px(2 * r))
                                      .h(px(2 * r))
                                      .shrink(0)
                                      .rounded(r)
                                      .bg(open.contains(cache->nodes[i]) ? c.accent : c.muted));
    if (n <= kAllLabelsUpTo || k >= kLabelDegree)
      node.child(ui::div().max_w(pct(100)).text_size(rems(0.75f)).text_color(c.muted).ellipsis().child(
          ui::text(clean_label(title_of(cache->nodes[i])))));
    box.child(std::move(node));
  }
  return box;
}

void on_show_graph(VaultView& v, Cx& cx) { open_note(v, kGraphPath, true, cx); }
}  // namespace varlith::vault_view
