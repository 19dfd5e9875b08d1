// desk-workspace: the app's start on the headless platform with a manual
// clock, its main window's workspace driven by commands on standard input.
// Each command is answered by its lines, then {"done":"<command>"}, after
// {"error":TEXT} when it failed; `help` lists the commands. Settings and
// state come from VARLITH_HOME; jobs run on the real kelm-net. With
// --offline no agent is asked for or started and no job runs: the saved tabs
// are restored as they are.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "desktop/app/main/seams.hpp"
#include "desktop/app/main/views.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/core/home.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"

using nlohmann::ordered_json;
using namespace varlith;
using namespace varlith::workspace;
using namespace std::chrono_literals;
using varlith::workspace::seams::say;
using varlith::workspace::seams::settle;

namespace {

using ui::test::CommandLine;
using ui::test::kAnyCount;

// The app headless with its first window's workspace, and the commands
// that drive it.
class Driver {
 public:
  Driver(ui::HeadlessPlatform& platform, ui::Executor& exec, ui::App& app)
      : platform_(platform), exec_(exec), app_(app), seams_(platform, exec, app, table_) {
    // A file chooser waits for the test's pick or pick-error.
    platform_.hold_picks = true;
    answer_views();
    add_commands();
  }

  // Runs standard input's commands until it ends or one says quit.
  void serve(std::istream& in) {
    loop_.serve(in, [&](const CommandLine& line) {
      const std::string& cmd = line.name();
      // Input goes to what the last frame showed: draw what changed first.
      if (cmd == "type" || cmd == "paste" || cmd == "key" || cmd == "drop") exec_.run_until_idle();
      std::string err = table_.run(line);
      if (!loop_.quitting())
        for (auto& after : seams_.after_command) after();
      return err;
    });
  }

 private:
  // What the views' seams read of the window, answered from its workspace.
  void answer_views() {
    seams_.has_workspace = [this] { return seams_.workspace().has_value(); };
    seams_.active_item = [this]() -> api::ItemHandle {
      auto e = seams_.workspace();
      if (!e) return nullptr;
      const Workspace& ws = e->read(app_);
      if (!ws.group.active || *ws.group.active >= ws.group.tabs.size()) return nullptr;
      auto* side = std::get_if<SideItem>(&ws.group.tabs[*ws.group.active].content);
      return side ? side->item : nullptr;
    };
    seams_.items = [this] {
      std::vector<api::ItemHandle> items;
      auto e = seams_.workspace();
      if (!e) return items;
      const Workspace& ws = e->read(app_);
      if (auto front = seams_.active_item()) items.push_back(front);
      for (auto& tab : ws.group.tabs)
        if (auto* side = std::get_if<SideItem>(&tab.content)) items.push_back(side->item);
      return items;
    };
    seams_.strips = [this] {
      auto e = seams_.workspace();
      return e ? e->read(app_).dock.strips : std::vector<api::StripHandle>{};
    };
    seams_.status_items = [this] {
      auto e = seams_.workspace();
      return e ? e->read(app_).status_bar.items() : std::vector<api::StatusItemHandle>{};
    };
    seams_.model = [this]() -> const model::Model* {
      auto e = seams_.workspace();
      return e ? &e->read(app_).model : nullptr;
    };
    seams_.panels = [this] {
      auto e = seams_.workspace();
      return e ? e->read(app_).dock.panels : std::vector<api::PanelHandle>{};
    };
    seams_.services = [this]() -> api::Services* {
      auto e = seams_.workspace();
      return e ? e->read(app_).services.get() : nullptr;
    };
    seams_.composer = [this] {
      auto e = seams_.workspace();
      if (!e || !e->read(app_).modals.composer()) return std::any();
      return e->read(app_).modals.composer()->view();
    };
    seams_.terminals = [this] {
      std::vector<std::pair<std::uint32_t, api::TerminalHandle>> out;
      auto e = seams_.workspace();
      if (!e) return out;
      for (auto& tab : e->read(app_).group.tabs)
        if (auto* t = tab.term())
          for (auto& v : t->views)
            if (v.view && v.view->term) out.emplace_back(v.id, v.view->term);
      return out;
    };
    seams_.focused_terminal = [this]() -> std::optional<std::uint32_t> {
      auto e = seams_.workspace();
      if (!e) return std::nullopt;
      const Workspace& ws = e->read(app_);
      if (!ws.group.active || *ws.group.active >= ws.group.tabs.size()) return std::nullopt;
      auto* t = ws.group.tabs[*ws.group.active].term();
      if (!t) return std::nullopt;
      return t->focused;
    };
    // The features' flows with the host the window gives them.
    seams_.reach_flow = [this](const std::function<void(api::FlowHost&)>& fn) {
      bool found = false;
      seams_.with_workspace([&](Workspace& ws, Cx& cx) {
        WindowHost h{ws, cx};
        fn(h);
        found = true;
      });
      return found;
    };
    seams_.settle = [this] { settle(exec_); };
    seams_.quit = [this] { loop_.quit(); };
  }

  // The window's own commands, then the views'.
  void add_commands() {
    table_.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
    seams::add_timing_seams(seams_);
    seams::add_window_seams(seams_);
    seams::add_pointer_seams(seams_);
    seams::add_read_seams(seams_);
    seams::add_feed_seams(seams_);
    seams::add_tabs_seams(seams_);
    seams::add_portal_seams(seams_);
    register_view_seams(seams_);
    seams_.add("help", "", 0, 0, [this](const CommandLine&) {
      say({{"help", table_.help()}});
      return std::string();
    });
  }

  ui::HeadlessPlatform& platform_;
  ui::Executor& exec_;
  ui::App& app_;
  ui::test::CommandTable table_;
  ui::test::DriverLoop loop_{exec_};
  varlith::workspace::seams::Seams seams_;
};

}  // namespace

int main(int argc, char** argv) {
  bool offline = false;
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]) != "--offline") {
      std::fprintf(stderr, "usage: desk-workspace [--offline] < commands\n");
      return 2;
    }
    offline = true;
  }
  // The log as the program keeps it, for tests that read what it says.
  open_log(varlith::core::varlith_home() / "desktop");
  ui::HeadlessPlatform platform;
  ui::ManualClock clock;
  ui::Executor exec(&platform, &clock);
  ui::App app(platform);
  // Offline the app's own checks (kelm's project files, the changelog) have
  // no UI loop to answer to, and so never start.
  if (!offline) app.set_global(UiPoster{exec.poster()});
  register_views(app);
  // The pulsing dots and the redraw pacing keep the driver's time.
  varlith::set_motion_clock([&clock] {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  });
  app.link_opener = varlith::open_link;
  ui::install_timers(app, exec);
  install(app, exec, offline);
  if (!app_start(app)) {
    std::fprintf(stderr, "desk-workspace: could not open a window\n");
    return 1;
  }
  if (!app.windows().empty()) {
    ui::AppWindow* w = app.windows()[0];
    w->on_focus(true);
  }
  Driver driver(platform, exec, app);
  driver.serve(std::cin);
  return 0;
}
