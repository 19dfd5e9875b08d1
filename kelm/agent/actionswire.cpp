#include "kelm/agent/actionswire.hpp"

#include "kelm/mux/tmux.hpp"
#include "kelm/orch/anchors.hpp"

namespace kelm::agent {

std::shared_ptr<actions::Service> wireActions(const ProxyOptions& po, const std::shared_ptr<mux::Multiplexer>& m) {
  actions::ServiceOptions so;
  so.Actions = std::make_shared<actions::Actions>();
  if (mux::as<mux::Tmux>(*m)) {
    so.PaneCwd = [m](const mux::Ctx& ctx, const std::string& pane) { return mux::as<mux::Tmux>(*m)->PaneCwd(ctx, pane); };
    so.Tree = [m](const mux::Ctx& ctx, const std::string& pane) {
      std::vector<actions::Member> out;
      for (auto& t : orch::Subtree(pane, mux::as<mux::Tmux>(*m)->PaneKey(ctx, pane)))
        out.push_back({std::move(t.Name), std::move(t.Pane), std::move(t.Machine)});
      return out;
    };
  }
  if (mux::as<mux::Tmux>(*m) && m->ID() == "tmux")
    so.Open = [m, changed = po.Changed](const mux::Ctx& ctx, const actions::OpenWindow& w) -> Result<actions::Opened> {
      auto made = mux::as<mux::Tmux>(*m)->NamedWindow(ctx, w.Pane, w.Name, w.Key, w.Dir, w.Argv);
      if (!made) return fail(made.error());
      if (changed) changed();
      return actions::Opened{made->session, made->window, w.Name};
    };
  return std::make_shared<actions::Service>(std::move(so));
}

}  // namespace kelm::agent
