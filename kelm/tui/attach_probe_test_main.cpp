// A test program that attaches as kelm ui does from one of its views:
// `attach_probe <port> <token> <target>` opens the screen over the share of
// that port, runs the attach, and prints the message it ended with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelm/tui/app.hpp"
#include "kelm/tui/attach.hpp"
#include "kelm/tui/viewnames.hpp"

int main(int argc, char** argv) {
  using namespace kelm::tui;
  if (argc < 4) return 2;
  App app(std::atoi(argv[1]), argv[2], "work", KELM_BIN);
  auto snap = std::make_shared<Snap>();
  snap->version.mux = "tmux";
  app.snap = snap;
  app.switchTo(makeView("usage"));
  const char* tmux = std::getenv("TMUX");
  app.inTmux = tmux && *tmux;
  if (app.inTmux) app.popupOK = popupWorks(tmuxVersion());
  auto scr = Screen::open(app.waker);
  if (!scr) return std::fprintf(stderr, "%s\n", scr.error().message().c_str()), 1;
  app.scr = scr->get();
  app.attach(argv[3], {});
  (*scr)->close();
  app.scr = nullptr;
  app.stopTasks();
  std::printf("popup=%d flash=%s\n", int(app.popupOK), app.flash.c_str());
  return 0;
}
