/*
 * Keeps the one terminal maker in an app global, so registration must precede the first request
 * for a terminal.
 */
#include "desktop/app/workspace/api/terminal.hpp"

namespace varlith::workspace::api {

namespace {
struct TerminalMaker {
  MakeTerminal make;
};
}  // namespace

void register_terminal_maker(ui::App& app, MakeTerminal make) { app.set_global(TerminalMaker{std::move(make)}); }

TerminalHandle make_terminal(ui::App& app, ui::Executor& exec, const TerminalOf& of) {
  auto* maker = app.try_global<TerminalMaker>();
  // A maker registered empty also yields null, since calling an empty std::function throws.
  if (!maker || !maker->make) return nullptr;
  return maker->make(app, exec, of);
}

}  // namespace varlith::workspace::api
