#pragma once
// For the terminal view's tests: a local shell's view in a window of the
// test app. Waits poll the real session, so a slow machine only waits longer.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/shell/keys.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/views/terminal/render.hpp"
#include "desktop/app/views/terminal/view.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::terminal::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct ShellHarness {
  ui::test::TestApp t;
  std::optional<TerminalViewEntity> view;
  ui::AppWindow* window = nullptr;
  std::vector<TerminalEvent> events;
  ui::Subscription events_sub;
  bool hidden = false;  // the window draws something else, as for a tab in the background

  // The program runs as $SHELL; the 800×500 window has the view focused.
  void start(const std::string& shell, std::optional<std::string> folder = std::nullopt) {
    varlith::bind_keys(t.app);
    ::setenv("SHELL", shell.c_str(), 1);
    view = start_local_shell(t.app, t.exec, std::move(folder));
    events_sub = t.app.subscribe_raw(view->id(), typeid(TerminalEvent), [this](const void* e, ui::App&) {
      events.push_back(*static_cast<const TerminalEvent*>(e));
    });
    window = &t.open([this](ui::AppWindow& w) { return hidden ? ui::div() : render_terminal_view(*view, w); }, {800, 500});
    window->focus(v().focus_handle);
    t.run_until_idle();
  }
  const TerminalView& v() { return view->read(t.app); }
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return desk_test::eventually(t, done, limit);
  }
  bool screen_has(std::string_view text) {
    for (auto& l : screen_lines(v()))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Bytes the terminal takes as if the program had written them.
  void feed(std::string_view bytes) {
    v().term_session.shared->with_terminal([&](term::Terminal& term, term::Processor&) { term.feed(bytes); });
  }
  void key(ui::KeyEvent e) {
    window->on_key(e);
    t.run_until_idle();
  }
  std::size_t count(std::string_view event) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const TerminalEvent& e) { return event_name(e) == event; }));
  }
  std::string tree() { return ui::test::TestApp::dump_tree(*window); }
};

}  // namespace varlith::terminal::testing
