// The session view's latency against a real share of this build's kelm, in
// the headless app as desk-workspace starts it: a printable key until its
// echo is in the view's grid, then one frame of the window drawn; and, over
// a pane with 10,000 lines of history in UI mode, a press until the view
// holds the history snapshot, then one frame. Prints p50/p99 in ms.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/views/window_strip/window_strip.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace tv = varlith::terminal;
using namespace varlith::workspace;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void print_figures(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-34s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2], p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%-34s n=%-4zu p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, ms.size(), p50, p99, ms.back());
}

// The share and its private home and tmux folder, stopped at exit.
struct ShareDir {
  fs::path dir, home, tmux;
  std::optional<std::int64_t> agent_pid;
  ShareDir() {
    char t[] = "/tmp/share-bench-XXXXXX";
    dir = ::mkdtemp(t) ? fs::path(t) : fs::temp_directory_path() / "share-bench";
    home = dir / "home";
    tmux = dir / "tmux";
    fs::create_directories(home / "desktop");
    fs::create_directories(tmux);
    // Set before any reader of the environment runs.
    ::setenv("VARLITH_HOME", home.c_str(), 1);
    ::setenv("TMUX_TMPDIR", tmux.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::unsetenv("VARLITH_LOG");
    std::ofstream(home / "desktop" / "client-id") << "dbench000001\n";
    // The history fetch takes as many lines as the scrollback setting keeps.
    std::ofstream(home / "desktop" / "settings.json") << R"({"scrollback":10000})";
  }
  ~ShareDir() {
    if (agent_pid && *agent_pid > 0) ::kill(static_cast<pid_t>(*agent_pid), SIGKILL);
    if (auto tm = tmux_bin(); !tm.empty()) tmux_cmd({"kill-server"});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string agent_field(const std::string& key) const {
    std::ifstream in(home / "agent.json");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto at = all.find("\"" + key + "\"");
    if (at == std::string::npos) return {};
    at = all.find(':', at);
    auto b = all.find_first_not_of(" \t\"", at + 1);
    auto e = all.find_first_of(",}\"", b);
    return b == std::string::npos ? std::string() : all.substr(b, e - b);
  }
  fs::path tmux_bin() const {
    auto rt = agent_field("runtime");
    return rt.empty() ? fs::path() : home / "runtime" / rt / "bin" / "tmux";
  }
  kelm::RunResult tmux_cmd(std::vector<std::string> args) const {
    fs::path socket;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(tmux, ec))
      if (e.is_socket()) {
        socket = e.path();
        break;
      }
    args.insert(args.begin(), {tmux_bin().string(), "-S", socket.string()});
    kelm::RunOptions o;
    o.argv = std::move(args);
    o.timeout = 30s;
    auto r = kelm::run(o);
    return r ? *r : kelm::RunResult{};
  }
  bool start(const std::string& session) {
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "--no-tunnel", "--session", session};
    o.dir = dir.string();
    o.timeout = 120s;
    auto r = kelm::run(o);
    if (!r || !r->ok()) {
      std::fprintf(stderr, "share-bench: kelm did not start: %s\n", r ? r->err.c_str() : r.error().message().c_str());
      return false;
    }
    try {
      agent_pid = std::stoll(agent_field("pid"));
    } catch (...) {
    }
    return !tmux_bin().empty();
  }
};

// The headless app as desk-workspace runs it, its main window on the share.
struct HeadlessApp {
  ui::HeadlessPlatform platform;
  ui::ManualClock clock;
  ui::Executor exec{&platform, &clock};
  ui::App app{platform};
  ui::AppWindow* w = nullptr;

  bool start() {
    app.set_global(varlith::UiPoster{exec.poster()});
    tv::register_terminal(app);
    varlith::window_strip::register_window_strip(app);
    ui::install_timers(app, exec);
    install(app, exec);
    if (!varlith::app_start(app) || app.windows().empty()) return false;
    w = app.windows()[0];
    w->on_focus(true);
    return true;
  }
  // The focused view's terminal in the active tab.
  std::optional<tv::TerminalViewEntity> term() {
    auto e = workspace_of(app, w);
    if (!e) return std::nullopt;
    std::optional<tv::TerminalViewEntity> t;
    const Workspace& ws = e->read(app);
    if (!ws.group.active || *ws.group.active >= ws.group.tabs.size()) return std::nullopt;
    if (auto* c = ws.group.tabs[*ws.group.active].term())
      for (auto& v : c->views)
        if (v.id == c->focused && v.view && v.view->term) t = tv::view_entity(*v.view->term);
    return t;
  }
  // Runs the UI thread until pred holds; false after the limit.
  template <class F>
  bool until(F pred, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (exec.run_until_idle() == 0) std::this_thread::yield();
      if (pred()) return true;
    }
    return pred();
  }
};

bool live(const tv::TerminalView& v) { return std::holds_alternative<varlith::core::session_status::Live>(v.status()); }

struct Cursor {
  int row = 0, col = 0;
};
Cursor cursor_of(const tv::TerminalView& v) {
  return v.term_session.shared->with_terminal(
      [](term::Terminal& t, term::Processor&) { return Cursor{int(t.cursor().row), int(t.cursor().col)}; });
}
bool shows(const tv::TerminalView& v, Cursor at, char ch) {
  auto lines = tv::screen_lines(v);
  return at.row < int(lines.size()) && at.col < int(lines[std::size_t(at.row)].size()) &&
         lines[std::size_t(at.row)][std::size_t(at.col)] == ch;
}

ui::KeyEvent printable(char ch) {
  ui::KeyEvent e;
  e.key = std::string(1, ch);
  e.text = e.key;
  return e;
}

// Types text untimed, each key until its echo is in the grid.
bool type_untimed(HeadlessApp& a, const tv::TerminalViewEntity& t, const std::string& text) {
  for (char ch : text) {
    a.platform.send_key(0, ch == '\r' ? ui::KeyEvent{true, false, "enter", 0, 0, ""} : printable(ch));
    if (ch == '\r') {
      a.until([] { return false; }, 50ms);
      continue;
    }
    Cursor at = cursor_of(t.read(a.app));
    if (!a.until([&] { return shows(t.read(a.app), at, ch); })) return false;
  }
  return true;
}

void key_echo(HeadlessApp& a, const tv::TerminalViewEntity& t, int keys) {
  std::vector<double> to_grid, to_frame;
  // Every line starts as a shell comment, so Enter runs nothing.
  if (!type_untimed(a, t, "#")) {
    std::fprintf(stderr, "share-bench: the shell does not echo\n");
    return;
  }
  for (int i = 0; i < keys; i++) {
    if (i > 0 && i % 40 == 0 && !type_untimed(a, t, "\r#")) break;
    a.exec.run_until_idle();
    const char ch = char('a' + i % 26);
    const Cursor at = cursor_of(t.read(a.app));
    const auto t0 = Clock::now();
    a.platform.send_key(0, printable(ch));
    if (!a.until([&] { return shows(t.read(a.app), at, ch); })) {
      std::fprintf(stderr, "share-bench: no echo of key %d\n", i);
      break;
    }
    to_grid.push_back(ms_since(t0));
    a.w->on_frame();
    to_frame.push_back(ms_since(t0));
  }
  print_figures("key echo to grid", to_grid);
  print_figures("key echo to frame drawn", to_frame);
}

void press_to_snapshot(HeadlessApp& a, const tv::TerminalViewEntity& t, int presses) {
  std::vector<double> to_snapshot, to_frame;
  std::size_t history = 0;
  for (int i = 0; i < presses; i++) {
    // Clicks a second apart on the app's clock and over half a second apart
    // in real time, each on another cell: neither the app nor tmux (which
    // gets each click that does not move) counts one as a double click.
    a.until([] { return false; }, 600ms);
    a.exec.advance(1s);
    // The pane rows come with the workspace's reads, which its ticks start.
    for (int n = 0; n < 100 && (!t.read(a.app).cell_metrics || t.read(a.app).pane_boxes.empty()); n++) {
      a.exec.advance(100ms);
      a.until([] { return false; }, 20ms);
    }
    const tv::TerminalView& v = t.read(a.app);
    if (!v.cell_metrics || v.pane_boxes.empty()) {
      std::fprintf(stderr, "share-bench: the view has no panes laid out\n");
      return;
    }
    const auto& p = v.pane_boxes[0];
    const ui::Point at{v.grid_origin.x + (float(p.left + p.width / 4 + i % 8) + 0.5f) * v.cell_metrics->cell_width,
                       v.grid_origin.y + (float(p.top + p.height / 2) + 0.5f) * v.cell_metrics->cell_height};
    a.platform.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, at});
    a.exec.run_until_idle();
    const auto t0 = Clock::now();
    a.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, at});
    if (!a.until([&] { return t.read(a.app).selection_mode && t.read(a.app).selection_mode->snapshot; })) {
      const tv::TerminalView& now = t.read(a.app);
      std::fprintf(stderr, "share-bench: press %d made no snapshot (pending %d, unusable %zu, panes %zu, ui %d)\n", i,
                   int(bool(now.pending_press)), now.history_unusable_at.size(), now.pane_boxes.size(),
                   int(now.ui_mode));
      break;
    }
    to_snapshot.push_back(ms_since(t0));
    a.w->on_frame();
    to_frame.push_back(ms_since(t0));
    history = t.read(a.app).selection_mode->snapshot->grid().history_size();
    // The release of a click that did not move leaves the mode.
    a.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, at});
    if (!a.until([&] { return !t.read(a.app).selection_mode; })) {
      std::fprintf(stderr, "share-bench: the release did not leave the mode\n");
      break;
    }
  }
  std::printf("snapshot history: %zu lines\n", history);
  print_figures("press to snapshot", to_snapshot);
  print_figures("press to snapshot, frame drawn", to_frame);
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 200, presses = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--keys") keys = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--presses") presses = std::atoi(argv[i + 1]);
  }
  ShareDir share;
  if (!share.start("bars")) return 1;
  // tmux keeps 2,000 lines by default; the pane is made again under a
  // larger limit so that it holds all of seq's.
  auto old = share.tmux_cmd({"display-message", "-p", "-t", "=bars:", "#{pane_id}"});
  share.tmux_cmd({"set-option", "-g", "history-limit", "12000"});
  share.tmux_cmd({"split-window", "-t", "=bars:"});
  share.tmux_cmd({"kill-pane", "-t", old.out.substr(0, old.out.find('\n'))});
  share.tmux_cmd({"send-keys", "-t", "=bars:", "clear; seq 1 10000", "Enter"});

  HeadlessApp a;
  if (!a.start()) {
    std::fprintf(stderr, "share-bench: could not open a window\n");
    return 1;
  }
  std::optional<tv::TerminalViewEntity> t;
  auto ready = [&] {
    t = a.term();
    if (!t) return false;
    const tv::TerminalView& v = t->read(a.app);
    if (!live(v) || !v.cell_metrics) return false;
    for (auto& l : tv::screen_lines(v))
      if (l.starts_with("10000")) return true;
    return false;
  };
  if (!a.until(ready, 60s)) {
    std::fprintf(stderr, "share-bench: the session view did not come up\n");
    return 1;
  }
  if (!t->read(a.app).ui_mode) {
    a.w->dispatch_action(::workspace::ToggleMode{});
    a.until([&] { return t->read(a.app).ui_mode; }, 10s);
  }
  a.until([] { return false; }, 500ms);
  std::printf("session view %dx%d, UI mode %s\n", int(t->read(a.app).term_session.shared->size().columns),
              int(t->read(a.app).term_session.shared->size().rows), t->read(a.app).ui_mode ? "on" : "off");

  press_to_snapshot(a, *t, presses);
  key_echo(a, *t, keys);
  std::fflush(stdout);
  a.app.quit();
  a.exec.run_until_idle();
  return 0;
}
