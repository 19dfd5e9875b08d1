#include "desktop/app/workspace/colors.hpp"
#include "desktop/app/workspace/status.hpp"

#include <chrono>

#include "desktop/app/online/online.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/popups.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

status::StatusBarModel status_bar_model(Workspace& ws, ui::App& app, ui::WeakEntity<Workspace> weak, const Palette& p) {
  // A workspace that hosts no views yet (a test's bare one) reads the same
  // through services of its own for the frame.
  std::shared_ptr<api::Services> services = ws.services;
  if (!services) services = workspace_services(app, weak, ws);
  status::StatusBarModel m = status::status_bar_model(*services, app, p, ws.status_popup_open);
  // The closer of the pop-up runs before the press reaches the usage area,
  // so the area goes by whether the pop-up was open when it was drawn.
  m.press_usage = [weak, open = ws.status_popup_open](ui::App& a) {
    weak.update(a, [&](Workspace& w, Cx&) { w.status_popup_press = open; });
  };
  m.click_usage = [weak](ui::App& a) {
    weak.update(a, [&](Workspace& w, Cx& c) {
      w.status_popup_open = !std::exchange(w.status_popup_press, false) && !w.status_popup_open;
      c.notify();
    });
  };
  m.open = [weak](ui::App& a, status::OpenTab which, const SavedTarget& machine, bool close) {
    weak.update(a, [&](Workspace& w, Cx& c) {
      if (close) w.status_popup_open = false;
      switch (which) {
        case status::OpenTab::metrics: open_tab(w, "metrics", machine_args(machine), c); break;
        case status::OpenTab::ghosts: open_tab(w, "ghosts", machine_args(machine), c); break;
        case status::OpenTab::settings: open_tab(w, "settings", {}, c); break;
      }
      c.notify();
    });
  };
  m.outside_press = [weak](ui::Element e) { return close_on_outside_press(std::move(e), weak, Popup::status_pop); };
  return m;
}

void apply_usage(Workspace& ws, kc::Result<kc::usage::Usage> usage, std::optional<kc::ApiTarget> guard_target, Cx& cx) {
  std::optional<kc::usage::Usage> next;
  if (usage) next = std::move(*usage);
  std::optional<kc::usage::Guard> guard;
  if (next && next->guard && guard_target && ws.signed_in_as) guard = *next->guard;
  store_local_guard(cx.app(), std::move(guard), std::move(guard_target));
  write_model(cx.app(), ws.model.status, [&](model::LocalStatus& s) {
    if (s.usage == next) return false;
    s.usage = std::move(next);
    return true;
  });
}

void apply_memory(Workspace& ws, kc::Result<kc::metrics::Metrics> metrics, Cx& cx) {
  std::optional<model::MemoryStatus> next;
  if (metrics)
    if (auto s = model::memory_status_from_samples(*metrics); model::shows_memory(s)) next = std::move(s);
  write_model(cx.app(), ws.model.status, [&](model::LocalStatus& s) {
    if (s.memory_status == next) return false;
    s.memory_status = std::move(next);
    return true;
  });
}

}  // namespace varlith::workspace
