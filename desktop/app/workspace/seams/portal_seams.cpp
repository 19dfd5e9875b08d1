#include <poll.h>

#include <chrono>
#include <thread>

#include "desktop/ui/platform/portal.hpp"
#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;

// `pick-portal`: the file chooser the window holds is asked of the desktop
// portal on the session bus, over its own wire, and the window gets what
// the portal answers; the window system's chooser without a window system.
void add_portal_seams(Seams& s) {
  s.add("pick-portal", "", 0, 0, [&s](const CommandLine&) -> std::string {
    if (!s.platform.held_pick) return "no file chooser open";
    const auto& held = *s.platform.held_pick;
    std::vector<std::function<void()>> later;
    ui::FileChooserPortal portal([&later](std::function<void()> f) { later.push_back(std::move(f)); });
    std::optional<ui::PickResult> got;
    auto done = [&got](ui::PickResult r) { got = std::move(r); };
    if (held.save) portal.save("", ui::SaveOptions{held.prompt, held.folder, held.name}, done);
    else portal.open("", ui::PickOptions{held.prompt, held.directories, held.multiple}, done);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !got && std::chrono::steady_clock::now() < until;) {
      for (auto ready = std::move(later); auto& f : ready) f();
      if (got) break;
      if (portal.fd() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{portal.fd(), portal.events(), 0};
      ::poll(&p, 1, 50);
      portal.process();
    }
    if (!got) return "the portal did not answer";
    s.platform.answer_pick(std::move(*got));
    s.platform.dispatch();
    settle(s.exec);
    return {};
  });
}

}  // namespace varlith::workspace::seams
