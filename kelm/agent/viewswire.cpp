#include "kelm/agent/viewswire.hpp"

#include "kelm/agent/psmux.hpp"

namespace kelm::agent {

views::ViewsOptions ViewsFrom(const ProxyOptions& po) {
  views::ViewsOptions o;
  o.Mux = po.Mux;
  o.DefaultSession = po.DefaultSession;
  o.Changed = po.Changed;
  o.Closed = po.Closed;
  o.PaneAgents = po.PaneAgents;
  // psmux numbers panes per session: the launcher types through the adapter
  // that names them by session.
  if (po.Mux && po.Mux->ID() == "psmux")
    o.Runner = [](const mux::Multiplexer& m) -> std::shared_ptr<restore::Tmux> {
      return std::make_shared<PsmuxTmux>(std::make_shared<PsmuxOrch>(ExecPsmux(m.Command())));
    };
  return o;
}

}  // namespace kelm::agent
