#include "kelm/agent/historywire.hpp"

#include "kelm/agent/watchwire.hpp"
#include "kelm/mux/capability.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/restore/typing.hpp"

namespace kelm::agent {

std::shared_ptr<history::Service> wireHistory(const std::shared_ptr<mux::Multiplexer>& m, std::function<void()> changed) {
  history::ServiceOptions o;
  o.lister = std::make_shared<history::Lister>(history::DefaultEnv());
  o.ValidSession = mux::ValidName;
  o.ValidClient = mux::ValidClient;
  o.Changed = std::move(changed);
  if (m->ID() == "tmux" || m->ID() == "psmux") {
    std::shared_ptr<const mux::Runner> runner = WatchRunner(m);
    o.Tmux = runner;
    o.ViewName = mux::ViewNameFor;
    o.Type = [runner](const mux::Ctx& ctx, const std::string& pane, const std::string& line) {
      restore::TypeWhenReady(ctx, *runner, pane, line);
    };
    if (m->ID() == "psmux") o.PaneID = mux::QualifyPane;
  }
  return history::NewService(std::move(o));
}

}  // namespace kelm::agent
