#include "desktop/app/shell/start.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/keys.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/view_actions.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/flows/update.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/net.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "desktop/ui/text/text.hpp"
#include "kelm/base/subprocess.hpp"

#ifndef VARLITH_HELP_URL
#define VARLITH_HELP_URL "https://varlith.io/docs"
#endif

namespace varlith {

namespace st = varlith::core::state;

std::string_view help_url() { return VARLITH_HELP_URL; }

std::optional<std::string> display_identity(const ui::Display& d) {
  if (!d.uuid) return std::nullopt;
  const auto& u = *d.uuid;
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", u[i]);
  }
  return out;
}

const ui::Display* find_saved_display(const std::vector<ui::Display>& displays, const Placement& p) {
  for (auto& d : displays)
    if (display_identity(d) == p.display) return &d;
  return nullptr;
}

bool same_rows(const std::vector<varlith::core::mux::WindowInfo>& a, const std::vector<varlith::core::mux::WindowInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].repo != b[i].repo || a[i].name != b[i].name || a[i].command != b[i].command || a[i].id != b[i].id ||
        a[i].active != b[i].active)
      return false;
  return true;
}

ui::Element shell_view(ui::App& app) {
  Palette p = palette(app);
  const st::Settings& s = settings(app);
  ui::Element root = ui::div().id("workspace").key_context("Workspace").flex_row().w(ui::pct(100)).h(ui::pct(100));
  root.bg(color_of(p.background));
  if (s.sidebarOpen) {
    root.child(ui::div().id("sidebar").flex_col().w(ui::px(s.sidebarWidth)).h(ui::pct(100)).bg(color_of(p.sidebar)));
    root.child(ui::div().id("sidebar-border").w(ui::px(1)).h(ui::pct(100)).bg(color_of(p.border)));
  }
  root.child(ui::div().id("workspace-main").grow());
  return root;
}

bool open_workspace_window(ui::Rect bounds, bool maximized, std::optional<ui::Display>, std::optional<SavedTab> tab,
                           ui::App& app) {
  ui::WindowOptions o;
  o.title = "Varlith";
  o.app_id = "io.varlith.terminal";
  o.bounds = bounds;
  o.min_size = {640, 400};
  o.maximized = maximized;
  // X11 places windows by their origin on one root: the display chosen
  // decided the bounds already.
  apply_settings(app);
  RootView* root = app.try_global<RootView>();
  std::function<ui::Element(ui::AppWindow&)> render = [](ui::AppWindow& w) { return shell_view(w.app()); };
  if (root && root->render) render = root->render;
  // The workspace is attached before the renderer is taken, so that the
  // first frame's views are built and laid out on this thread while the
  // renderer's early thread still makes the device and pipelines. The two
  // share nothing meanwhile: that thread touches only its own renderer
  // (atlases included) and the driver, which this one calls only once it
  // joined it; the environment both read was last written before it
  // started. The workspace's jobs wait for the first frame (see below).
  std::function<void(ui::AppWindow&)> attach;
  if (root && root->opened)
    attach = [&](ui::AppWindow& w) { root->opened(w, std::move(tab)); };
  auto w = app.open_window(o, std::move(render), attach);
  if (!w) {
    log_error(kTarget, "could not open a window: " + w.error().message());
    return false;
  }
  return true;
}

namespace {

// The display's work area, or all of it where the platform names none.
ui::Rect usable_area(const ui::Display& d) {
  return d.work_area.w > 0 && d.work_area.h > 0 ? d.work_area : d.bounds;
}

}  // namespace

WindowPlacement first_window_placement(const std::vector<ui::Display>& displays, const std::optional<Placement>& saved) {
  WindowPlacement out;
  const ui::Display* primary = nullptr;
  for (auto& d : displays)
    if (d.primary) primary = &d;
  if (!primary && !displays.empty()) primary = &displays[0];
  ui::Rect area = primary ? usable_area(*primary) : ui::Rect{0, 0, 1280, 800};
  out.bounds = {area.x + (area.w - 1280) / 2, area.y + (area.h - 800) / 2, 1280, 800};
  if (!primary) out.bounds = {0, 0, 1280, 800};
  if (!saved) return out;
  const ui::Display* d = find_saved_display(displays, *saved);
  if (!d) return out;
  const Placement& p = *saved;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.w) || !std::isfinite(p.h)) return out;
  // A placement saved on a larger screen (or before its resolution dropped)
  // would hang past this one's edge, its title bar or bottom out of reach:
  // made no larger than the room the window manager leaves to windows, and
  // moved just far enough to lie in it. The window manager's frame is
  // reckoned in once it is known (the platform keeps it on the work area).
  const ui::Rect a = usable_area(*d);
  float w = std::min(std::max(p.w, 640.0f), a.w), h = std::min(std::max(p.h, 400.0f), a.h);
  float x = std::clamp(p.x, a.x, a.x + a.w - w), y = std::clamp(p.y, a.y, a.y + a.h - h);
  out.bounds = {x, y, w, h};
  out.maximized = p.maximized;
  out.display = *d;
  return out;
}

void start_app(ui::App& app) {
  kit::init(app);
  app.set_global(st::load_settings());
  if (auto* sync = app.try_global<AccountSyncHook>(); sync && sync->install) sync->install(app);
  register_fonts(app);
  bind_keys(app);
  bind_input_enter(app);
  bind_compose_keys(app);
  bind_docs_keys(app);
  bind_vault_switcher_keys(app);
  bind_view_action_keys(app);
  app.on_action<app::Quit>([](const app::Quit&, ui::App& app) { app.quit(); });
  app.on_action<app::Hide>([](const app::Hide&, ui::App& app) { app.platform().hide(); });
  app.on_action<app::HideOthers>([](const app::HideOthers&, ui::App& app) { app.platform().hide_others(); });
  app.on_action<app::ShowAll>([](const app::ShowAll&, ui::App& app) { app.platform().show_all(); });
  app.on_action<app::OpenHelp>([](const app::OpenHelp&, ui::App& app) {
    if (app.link_opener) app.link_opener(std::string(help_url()));
  });
  refresh_menus(app);
  init_projects(app);
}

void open_link(const std::string& url) {
  if (auto refused = open_url(url)) log_warn(kTarget, *refused);
}

bool app_start(ui::App& app) {
  start_app(app);
  std::optional<Placement> saved;
  auto read = varlith::core::read_file_limited(window_json_path(), varlith::core::kMaxStateFile);
  if (read.text)
    if (auto p = st::parse_window_placement(*read.text)) saved = *p;
  WindowPlacement where = first_window_placement(app.platform().displays(), saved);
  if (!open_workspace_window(where.bounds, where.maximized, where.display, std::nullopt, app)) {
    app.quit();
    return false;
  }
  app.observe_window_closed([](ui::App& app) {
    if (app.windows().empty()) app.quit();
  }).detach();
  app.platform().activate(true);
  return true;
}

int run_program(const std::vector<std::string>& /*args*/, Installer install) {
  // The background jobs the start asks for (the login shell's PATH, the
  // projects check, the local agent) wait for the first frame: on a machine
  // of two cores the login shell and its profile ran beside the renderer's
  // thread, on which the first frame waits longest. None of that frame's
  // content comes from them, and the UI thread never blocks on a job, so
  // the hold cannot stall it.
  // A start that drew nothing (its renderer failed after the workspace was
  // attached) quits with them still held: they would probe or start the
  // local agent as the program ends.
  bool held = varlith::core::hold_net_runtime();
  // The renderer's instance, device and pipelines, and fontconfig (the
  // first frame's fallback faces ask it), start while the window system,
  // the settings and the first frame's views are set up.
  ui::EarlyRenderer early_renderer;
  ui::EarlySystemFonts early_fonts;
  fs::path folder = varlith::core::varlith_home() / "desktop";
  open_log(folder);
  install_panic_handler();
  log_info(kTarget, fmt::format("varlith terminal {} starting", kVersion));
  varlith::core::clear_update_leftovers();
  auto platform = ui::Platform::x11();
  if (!platform) {
    log_error(kTarget, "could not open a window: " + platform.error().message());
    std::fprintf(stderr, "could not open a window: %s\n", platform.error().message().c_str());
    return 1;
  }
  ui::Executor exec(platform->get());
  ui::App app(**platform);
  app.assets = {[](std::string_view p) { return load_asset(p); }, [](std::string_view f) { return list_assets(f); }};
  // Links and the help page go to the desktop's default handler, as an
  // argument vector.
  app.link_opener = open_link;
  app.set_global(UiPoster{exec.poster()});
  if (install) install(app, exec);
  if (!app_start(app)) {
    std::fprintf(stderr, "could not open a window\n");
    return 1;
  }
  auto release_after_a_frame = [&] {
    if (held && std::ranges::any_of(app.windows(), [](ui::AppWindow* w) { return w->frames() > 0; })) {
      varlith::core::release_net_runtime();
      held = false;
    }
  };
  exec.run([&] {
    release_after_a_frame();
    return !app.quitting() && !(*platform)->lost();
  });
  // The first frame may have been the last.
  release_after_a_frame();
  if ((*platform)->lost()) {
    log_error(kTarget, "the connection to the window system was lost: quitting");
    std::fprintf(stderr, "the connection to the window system was lost\n");
    return 1;
  }
  return 0;
}

}  // namespace varlith
