#pragma once
// A mouse listener of the graph page that runs inside one update of the view.

#include "desktop/app/views/graph/graph_view.hpp"

namespace varlith::graph {

template <class F>
ui::MouseListener on_view(ui::WeakEntity<GraphView> weak, F f) {
  return [weak, f](const ui::MouseEvent& m, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](GraphView& v, Cx& cx) { f(v, m, cx); });
  };
}

}  // namespace varlith::graph
