/*
 * Starts the UI, runs it and takes it down again. Run() makes a first fetch and picks the opening
 * view before it takes the screen, so a failed fetch is reported on the ordinary terminal. A
 * background task then keeps fetching while app.loop() holds this thread, and both share the App,
 * so the task has to be stopped before Run() returns.
 */
#include "kelm/tui/ui.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/attach.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {
namespace {

std::string programPath() {
  // Without a path from own_program(), the first NUL-terminated word of the process's command line
  // is used.
  if (auto p = own_program()) return *p;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

}  // namespace

int Run(const state::Agent& agent, const std::vector<std::string>& args) {
  App app(agent.port, agent.token, agent.session, programPath());
  app.c.followRecord(shareRecord);
  app.snap = fetch(app.c, nullptr, true);
  if (app.snap->err) {
    std::fprintf(stderr, "kelm ui: the share on this machine does not answer: %s\n", app.snap->err->message().c_str());
    return 1;
  }
  ViewPtr v;
  // The first word without a leading dash names the view: "--x ci" opens ci.
  for (const auto& a : args)
    if (!a.starts_with("-")) {
      v = makeView(a);
      break;
    }
  app.switchTo(v ? v : makeView("nodes"));
  const char* tmux = std::getenv("TMUX");
  app.inTmux = tmux && *tmux;
  if (app.inTmux) app.popupOK = popupWorks(tmuxVersion());

  auto scr = Screen::open(app.waker);
  if (!scr) {
    std::fprintf(stderr, "kelm ui: %s\n", scr.error().message().c_str());
    return 1;
  }
  app.scr = scr->get();
  app.spawn([&app](std::stop_token st) { app.fetchLoop(st); });
  int code = 0;
  try {
    app.loop();
  } catch (const std::exception& e) {
    // The terminal comes back before the message, or the message is lost.
    (*scr)->close();
    std::fprintf(stderr, "kelm ui: %s\n", e.what());
    code = 1;
  }
  // After an exception the handler has already closed the screen.
  if (code == 0) (*scr)->close();
  // Every task ends before the objects they use go.
  app.stopTasks();
  app.scr = nullptr;
  return code;
}

}  // namespace kelm::tui
