#include "kelm/mux/icon.hpp"

#include "kelm/cmdicon/cmdicon.hpp"

namespace kelm::mux {

IconName resolve(std::string_view command, std::string_view tty) {
  // Only a wrapper (npx, node, ...) is worth a look at the terminal's
  // foreground program; everything else is named by its command alone.
  auto r = (!tty.empty() && cmdicon::IsWrapper(command))
               ? cmdicon::Resolve("", command, [&] { return cmdicon::ForegroundArgs(tty); })
               : cmdicon::Resolve("", command);
  return {r.icon, r.name};
}

IconName resolveAgent(std::string_view agent, std::string_view command) {
  auto r = cmdicon::Resolve(agent, command);
  return {r.icon, r.name};
}

}  // namespace kelm::mux
