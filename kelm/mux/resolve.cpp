/*
 * Turns the user's multiplexer choice into a backend object. An automatic choice falls from tmux
 * to zellij to None and so cannot fail, while a backend asked for by name gives an error when it
 * is not available.
 */
#include <fmt/format.h>

#include "kelm/mux/mux.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/mux/zellij.hpp"

namespace kelm::mux {

Result<std::shared_ptr<Multiplexer>> Resolve(const Ctx&, const Choice& choice, const std::string& command) {
  auto none = [&]() -> std::shared_ptr<Multiplexer> { return std::make_shared<None>(command); };
  if (choice == "none") return none();
  // Built before the choice is looked at, so their set-up runs for every choice.
  std::shared_ptr<Multiplexer> tmux = NewTmux();
  std::shared_ptr<Multiplexer> zellij = NewZellij();
  // Also covers a null backend, so the automatic choice can pass over one.
  auto available = [](const std::shared_ptr<Multiplexer>& m) { return m && m->Available(); };
  auto notInstalled = [](std::string_view id) { return fail(fmt::format("{} is not installed", id)); };

  if (choice == "auto" || choice.empty()) {
    if (available(tmux)) return tmux;
    if (available(zellij)) return zellij;
    return none();
  }
  if (choice == "tmux") {
    // No fall back to zellij here: a named choice is either met or refused.
    if (available(tmux)) return tmux;
    return notInstalled(tmux->ID());
  }
  if (choice == "zellij") {
    if (available(zellij)) return zellij;
    return notInstalled(zellij->ID());
  }
  // Answered apart from unknown names so the user is told which option to use.
  if (choice == "psmux") return fail("psmux is tmux for Windows -- use --mux tmux here");
  return fail("unknown multiplexer: " + choice);
}

}  // namespace kelm::mux
