// The workspace of a main window: its construction in order, the local
// agent's start and the rest of the start once it answers, the loops, and
// the windows' registry (which window holds which workspace, closing and
// merging windows).
#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/refresh.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/start.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

// Every main window's workspace, in the order the windows opened.
struct Registry {
  ui::Executor* exec = nullptr;
  bool run_offline = false;
  std::vector<std::pair<ui::AppWindow*, WorkspaceEntity>> list;
  std::vector<ui::Task> detached;
  std::shared_ptr<ui::Subscription> closed = std::make_shared<ui::Subscription>();
};

Registry& registry(ui::App& app) {
  if (auto* r = app.try_global<Registry>()) return *r;
  app.set_global(Registry{});
  return *app.try_global<Registry>();
}

ui::Task redraw_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<Workspace> w) {
  for (;;) {
    co_await exec.sleep(1s);
    if (!w.update(app, [](Workspace& ws, Cx& cx) { redraw_tick(ws, cx); })) co_return;
  }
}

ui::Task tick_loop(ui::Executor& exec, ui::App& app, ui::WeakEntity<Workspace> w) {
  for (;;) {
    co_await exec.sleep(3s);
    bool alive = w.update(app, [](Workspace& ws, Cx& cx) {
      ws.loops.tick_count++;
      // A window in the background reads nothing.
      if (ws.window && ws.window->active()) workspace_tick(ws, ws.loops.tick_count, cx);
    });
    if (!alive) co_return;
  }
}

// The saved tabs as the file holds them: no machine is asked which of
// their sessions still run.
void restore_offline(Workspace& ws, Cx& cx) {
  if (ws.extra_window) return;
  auto saved = st::load_saved_tabs(api::saved_kinds(cx.app()));
  ws.tabs_restored = true;
  if (!saved || !ws.group.tabs.empty()) return;
  restore_tabs(ws, std::move(*saved), cx);
  save_tabs(ws, cx);
}

Placement placement_of(ui::App& app, ui::AppWindow& w, ui::Rect r) {
  Placement p;
  // A maximized window keeps the bounds it is restored to, so the next
  // start opens maximized over the size it had before.
  auto state = w.native().bounds_state();
  p.maximized = state.maximized;
  if (state.maximized) r = state.restore;
  p.x = r.x;
  p.y = r.y;
  p.w = r.w;
  p.h = r.h;
  for (auto& d : app.platform().displays())
    if (r.x >= d.bounds.x && r.x < d.bounds.x + d.bounds.w && r.y >= d.bounds.y && r.y < d.bounds.y + d.bounds.h) {
      p.display = display_identity(d);
      break;
    }
  return p;
}

}  // namespace

std::optional<WorkspaceEntity> workspace_of(ui::App& app, ui::AppWindow* window) {
  for (auto& [w, e] : registry(app).list)
    if (w == window) return e;
  return std::nullopt;
}

WorkspaceEntity new_workspace(ui::AppWindow& window, ui::Executor& exec, ui::App& app, Options o) {
  Workspace init;
  std::error_code ec;
  (void)std::filesystem::status(st::window_json_path(), ec);
  init.used_before = !ec || st::saved_tabs_exist();
  init.machine.client_id = kc::client_id();
  const auto& s = settings(app);
  init.dock.open = s.sidebarOpen;
  init.dock.width = s.sidebarWidth;
  init.ui_mode = s.uiMode;
  init.focus_handle = app.focus_handle();
  init.account.read_auth();
  init.extra_window = o.extra_window;
  init.run_offline = o.run_offline;
  init.window = &window;
  init.exec = &exec;
  init.model = model::make_model(app);
  write_model(app, init.model.saved_layouts, [](model::SavedLayouts& m) {
    m.saved_layouts = kc::load_layouts();
    return false;
  });
  WorkspaceEntity e = app.create<Workspace>(std::move(init));
  registry(app).list.emplace_back(&window, e);
  auto weak = e.downgrade();
  ui::AppWindow* win = &window;
  e.update(app, [&](Workspace& ws, Cx& cx) {
    host_views(ws, cx);
    ws.loops.subscriptions.push_back(app.observe_global<st::Settings>([weak](ui::App& a) {
      weak.update(a, [](Workspace& w, Cx& c) {
        w.ui_mode = settings(c.app()).uiMode;
        propagate_terminal_settings(w.group, c);
      });
    }));
    ws.loops.subscriptions.push_back(app.observe_bounds([weak, win](ui::AppWindow& w, ui::Rect r) {
      if (&w != win) return;
      weak.update(w.app(), [&](Workspace& ws, Cx& c) { placement_changed(ws, placement_of(c.app(), w, r), c); });
    }));
    if (!ws.run_offline)
      ws.loops.subscriptions.push_back(app.observe_activation([win](ui::AppWindow& w, bool active) {
        if (&w == win && active) start_account_sync(w.app(), false);
      }));
    ws.loops.subscriptions.push_back(app.observe_quit([weak](ui::App& a) {
      weak.update(a, [](Workspace& w, Cx& c) {
        save_window_placement(w);
        save_tabs(w, c);
      });
    }));
    follow_own_events(ws, cx);
    if (ws.run_offline) return restore_offline(ws, cx);
    connect_local_agent(ws, cx);
    Hosted<accounts::AccountHost> account{ws, cx};
    ws.account.fetch_picture(account);
    refresh_machines(ws, cx);
    registry(app).detached.push_back(exec.spawn(redraw_loop(exec, app, weak)));
    ws.loops.tasks.push_back(exec.spawn(tick_loop(exec, app, weak)));
    ws.loops.tasks.push_back(exec.spawn(refresh::keep_awake_loop(exec, in_window<refresh::RefreshHost>(app, weak))));
    ws.loops.tasks.push_back(exec.spawn(app_update::auto_checks(exec, in_window<app_update::UpdateCheckHost>(app, weak))));
    ws.loops.tasks.push_back(
        exec.spawn(app_update::whats_new_at_start(exec, in_window<app_update::UpdateCheckHost>(app, weak))));
  });
  return e;
}

void connect_local_agent(Workspace& ws, Cx& cx) {
  ui::Poster poster = ws.exec ? ws.exec->poster() : ui::Poster();
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  kc::ProgressSender progress = [poster, weak, app](std::string line) {
    poster.post([weak, app, line] {
      weak.update(*app, [&](Workspace& w, Cx& c) {
        if (auto* m = std::get_if<LocalMessage>(&w.machine.local_agent); m && !m->failed) {
          m->text = line;
          c.notify();
        }
      });
    });
  };
  // Started again, the share comes back on the session the user was on
  // with it, as its record named it, else as the window's tabs do; the
  // tmux server's other sessions may have been attached since.
  std::optional<std::string> session;
  if (!ws.machine.last_share_session.empty()) session = ws.machine.last_share_session;
  else if (auto focused = focused_session(ws.group); focused && std::holds_alternative<LocalTarget>(focused->first))
    session = focused->second;
  run_job_or_dropped(
      ws, cx, kc::start_local_agent(std::move(progress), std::move(session)),
      [](Workspace& w, kc::Result<kc::ProbeAnswer> r, Cx& c) {
        Hosted<restores::RestoreHost> h{w, c};
        w.restore.on_local_agent_checked(h, std::move(r));
      },
      [](Workspace& w, Cx& c) {
        Hosted<restores::RestoreHost> h{w, c};
        w.restore.on_local_agent_checked(h, std::nullopt);
      });
}

void finish_startup(Workspace& ws, Cx& cx, kc::AgentRecord rec, kc::version::Version version,
                    std::optional<std::string> session_in) {
  std::string session = session_in.value_or(rec.session);
  ws.machine.last_share_session = rec.session;
  ws.machine.local_agent = LocalReady{std::move(rec), std::move(version)};
  cx.notify();
  // Signed in, the slots wait for the account's list: this machine's key
  // comes after the account's slugs, whichever answer comes first.
  if (!ws.account.signed_in_as || ws.account.machines_answered) machine_state(ws, cx.app()).sync_colors();
  refresh_local_machine(ws, cx);
  Hosted<refresh::RefreshHost> h{ws, cx};
  refresh::memory(h);
  refresh::machine_health(h);
  run_job(ws, cx, kc::codesign_verify(),
          [](Workspace& w, std::optional<std::string> failure, Cx& c) { apply_signature_check(w, std::move(failure), c); });
  if (!ws.extra_window) {
    auto saved = st::load_saved_tabs(api::saved_kinds(cx.app()));
    if (!saved || !ws.group.tabs.empty() || ws.tabs_restored) {
      ws.tabs_restored = true;
      if (ws.group.tabs.empty() && !session.empty()) focus_session(ws, LocalTarget{}, session, cx);
    } else {
      std::set<SavedTarget> targets;
      for (auto& t : saved->tabs)
        if (auto term = st::saved_tab_as<st::tab::Term>(t)) st::collect_layout_targets(term->root, targets);
      std::vector<SweepMachine> machines;
      for (auto& m : targets) machines.push_back({m, ws.machine.connector_for(m)});
      auto held = std::make_shared<SavedTabs>(std::move(*saved));
      // A sweep that ended without an answer is an answer of nobody: the
      // tabs come back unpruned, and saving them starts.
      run_job_or_dropped(
          ws, cx, restore_sweep_job(std::move(machines)),
          [held, session](Workspace& w, SweepAnswer a, Cx& c) {
            finish_tab_restore(w, std::move(*held), session, std::move(a), c);
          },
          [held, session](Workspace& w, Cx& c) { finish_tab_restore(w, std::move(*held), session, SweepAnswer{}, c); });
    }
  }
  init_projects(cx.app());
  // The skills card is offered from the first window on, not only once
  // the settings page has asked.
  refresh_skills_status(cx.app(), true);
}

void finish_tab_restore(Workspace& ws, SavedTabs saved, std::string session, SweepAnswer answer, Cx& cx) {
  ws.tabs_restored = true;
  if (ws.group.tabs.empty()) {
    restore_tabs(ws, st::prune_saved_tabs(std::move(saved), answer.sessions), cx);
    if (ws.group.tabs.empty() && !session.empty()) focus_session(ws, LocalTarget{}, session, cx);
  }
  save_tabs(ws, cx);
  Hosted<restores::RestoreHost> h{ws, cx};
  ws.restore.show(h, std::move(answer.pending));
}

void window_closing(ui::App& app, ui::AppWindow* window) {
  auto& list = registry(app).list;
  auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.first == window; });
  if (it == list.end()) return;
  WorkspaceEntity closing = it->second;
  list.erase(it);
  bool main_window = false;
  closing.update(app, [&](Workspace& ws, Cx& cx) {
    main_window = !ws.extra_window;
    save_window_placement(ws);
    save_tabs(ws, cx);
    ws.window = nullptr;
  });
  if (!main_window || list.empty()) return;
  list.front().second.update(app, [](Workspace& ws, Cx& cx) {
    ws.extra_window = false;
    ws.tabs_restored = true;
    save_tabs(ws, cx);
  });
}

void merge_windows(ui::App& app) {
  // Windows close and tabs move once the update that asked for it is over.
  app.defer([](ui::App& a) {
    auto list = registry(a).list;
    if (list.size() < 2) return;
    auto target = list.front();
    for (auto& p : list)
      if (!p.second.read(a).extra_window) {
        target = p;
        break;
      }
    for (auto& [w, e] : list) {
      if (w == target.first) continue;
      SavedTabs moved{saved_tabs_of(a, e.read(a).group.tabs), 0};
      target.second.update(a, [&](Workspace& ws, Cx& cx) {
        restore_tabs(ws, std::move(moved), cx);
        save_tabs(ws, cx);
      });
      window_closing(a, w);
      a.close_window(w);
    }
  });
}

// ---- the app's side

ui::Element workspace_view(ui::AppWindow& window) {
  ui::App& app = window.app();
  auto e = workspace_of(app, &window);
  if (!e) return shell_view(app);
  // The render changes only the frame's own state (strip measures, one-shot
  // flags) and the focus, as a frame may.
  return render_workspace(const_cast<Workspace&>(e->read(app)), e->downgrade(), window);
}

void install(ui::App& app, ui::Executor& exec, bool run_offline) {
  Registry& r = registry(app);
  r.exec = &exec;
  r.run_offline = run_offline;
  // The online requests (the usage guard's switch among them) answer to the
  // same loop; offline none starts.
  if (!run_offline) app.set_global(UiExecutor{&exec});
  RootView root;
  root.render = [](ui::AppWindow& w) { return workspace_view(w); };
  root.opened = [&exec](ui::AppWindow& w, std::optional<SavedTab> tab) {
    WorkspaceEntity e = new_workspace(w, exec, w.app(), Options{tab.has_value(), registry(w.app()).run_offline});
    if (tab)
      e.update(w.app(), [&](Workspace& ws, Cx& cx) { restore_tabs(ws, SavedTabs{{std::move(*tab)}, 0}, cx); });
  };
  app.set_global(std::move(root));
  // A window the window system closed goes from the registry once its
  // close has run: its workspace saves first, then drops with its loops.
  *r.closed = app.observe_window_closed([](ui::App& a) {
    auto open = a.windows();
    std::vector<ui::AppWindow*> gone;
    for (auto& [w, e] : registry(a).list)
      if (std::find(open.begin(), open.end(), w) == open.end()) gone.push_back(w);
    for (auto* w : gone) window_closing(a, w);
  });
}

}  // namespace varlith::workspace
