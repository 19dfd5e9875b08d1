/*
 * Polling reads the tmux window behind each eligible local view of the active tab and hands every
 * answer to apply_window_layout, which weighs it against the view's last applied layout and the
 * saved one for that window. The outcome is to keep, save or restore; a restore runs a second job
 * that ends in apply_restored_layout. The steps share the applied_layouts map, keyed by view id,
 * and a missing entry means nothing is known to be applied yet. Pane rows take a separate path
 * into apply_pane_rows.
 */
#include "desktop/app/workspace/pane_rows.hpp"

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/awake.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/shell/features.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
using namespace layout_choice_kind;

std::map<std::uint32_t, AppliedLayout>& applied_layouts(PaneGroup& group) { return panes_of(group).applied_layouts; }

// A failed read still goes through, as an empty row list with zoomed false, whereas the remote
// variant returns early and applies nothing.
void apply_local_pane_rows(Workspace& ws, std::uint32_t view, bool allowed, kc::Result<PaneRowsAnswer> r, Cx& cx) {
  PaneRowsAnswer a;
  if (r) a = std::move(*r);
  else log(Level::Debug, kTarget, "panes: " + r.error().chain());
  apply_pane_rows(ws, view, std::move(a.rows), a.zoomed, allowed, cx);
}

void apply_remote_pane_rows(Workspace& ws, const SavedTarget& machine, std::uint32_t view,
                            kc::Result<RemotePaneRows> r, Cx& cx) {
  if (!r) {
    log(Level::Debug, kTarget, "panes: " + r.error().chain());
    return;
  }
  machine_state(ws, cx.app()).keep_version(machine, r->version);
  // Dividers are dragged where the agent lays windows out for the app.
  bool allowed = r->version.uiMode != 0;
  apply_pane_rows(ws, view, std::move(r->panes.rows), r->panes.zoomed, allowed, cx);
}

namespace {

// The pointer leads into the active tab's own view list, so use it at once. It is null when the
// tab changed or the view closed while a job ran.
const TabView* active_view(PaneGroup& group, std::uint32_t id) {
  auto* t = group.active_term();
  if (!t) return nullptr;
  for (auto& v : t->views)
    if (v.id == id) return &v;
  return nullptr;
}

}  // namespace

void apply_window_layout(Workspace& ws, const std::string& session, std::uint32_t view, std::uint16_t cols,
                         std::uint16_t rows, kc::Result<kc::TmuxWindowState> r, Cx& cx) {
  auto& applied = applied_layouts(ws.group);
  // Dropping the record makes the next steady reading count as the first one for this view.
  if (!r || !steady_window(*r, cols, rows)) {
    applied.erase(view);
    return;
  }
  std::string key = session + "/" + r->id;
  std::optional<AppliedLayout> mine;
  // A record counts only for the same window: after a view moves from "work/@1" to "work/@2", the
  // old entry is ignored and layout_choice gets no applied layout.
  if (auto it = applied.find(view); it != applied.end() && it->second.key == key) mine = it->second;
  std::optional<kc::Saved> saved;
  const auto& layouts = ws.model.saved_layouts.read(cx.app()).saved_layouts;
  // Copied out, since write_model below may change the map this entry sits in.
  if (auto it = layouts.find(key); it != layouts.end()) saved = it->second;
  LayoutChoice choice = layout_choice(mine, *r, saved);
  AppliedLayout now{key, r->layout, r->width, r->height};
  if (std::holds_alternative<Keep>(choice)) {
    applied[view] = now;
  } else if (auto* save = std::get_if<Save>(&choice)) {
    // A failed write leaves the record in memory; the next change writes again.
    write_model(cx.app(), ws.model.saved_layouts, [&](model::SavedLayouts& m) {
      (void)kc::save_layouts(m.saved_layouts, key, save->saved);
      return false;
    });
    applied[view] = now;
  } else {
    auto& restore = std::get<Restore>(choice);
    // Erased before the job starts, so if any step below gives up or the job fails, the next poll
    // decides again without a record.
    applied.erase(view);
    auto* ready = std::get_if<LocalReady>(&ws.machine.local_agent);
    if (!ready) return;
    if (!sendable_layout(r->id, restore.layout)) {
      // A saved entry tmux could be steered or killed by never reaches it, nor stays.
      log_info(kTarget, "pane sizes of " + key + " not put back: the saved layout is not one tmux takes");
      write_model(cx.app(), ws.model.saved_layouts, [&](model::SavedLayouts& m) {
        m.saved_layouts.erase(key);
        return false;
      });
      return;
    }
    log_info(kTarget, "pane sizes put back on " + key);
    const TabView* v = active_view(ws.group, view);
    auto target = local_client_target(session, v ? v->client : "");
    if (!target) return;
    // The window by its id in the view's grouped session.
    run_job(ws, cx, restore_pane_sizes_job(ready->record, *target + r->id, restore.layout, *target),
            [session, view](Workspace& w, kc::Result<kc::TmuxWindowState> a, Cx& c) {
              apply_restored_layout(w, session, view, std::move(a), c);
            });
  }
}

void apply_restored_layout(Workspace& ws, const std::string& session, std::uint32_t view,
                           kc::Result<kc::TmuxWindowState> r, Cx& cx) {
  if (!r) {
    log_info(kTarget, "pane sizes: " + r.error().chain());
    return;
  }
  // Records the state the job returned rather than the layout requested, so later polls compare
  // with what the window reported.
  applied_layouts(ws.group)[view] = AppliedLayout{session + "/" + r->id, r->layout, r->width, r->height};
  apply_ui_mode_to_views(ws, cx);
}

void poll_local_window_layouts(Workspace& ws, Cx& cx) {
  auto& applied = applied_layouts(ws.group);
  if (feature_disabled("keepPaneSizes")) return;
  auto* t = ws.group.active_term();
  if (!t) {
    applied.clear();
    return;
  }
  // With views 3 and 5 in the active tab, a record for view 7 goes.
  std::erase_if(applied, [&](const auto& e) {
    for (auto& v : t->views)
      if (v.id == e.first) return false;
    return true;
  });
  auto* ready = std::get_if<LocalReady>(&ws.machine.local_agent);
  if (!ready) return;
  for (auto& v : t->views) {
    if (!is_local(v.machine) || v.local_shell || !v.view || !v.view->term) continue;
    auto target = local_client_target(v.session, v.client);
    if (!target) continue;
    // Taken when the read is queued, so the answer is checked against the grid size of that
    // moment, not a later one.
    const auto size = v.view->term->grid_size();
    const std::uint16_t cols = size.first, rows = size.second;
    // Id and session are copied because the view may be gone when the job answers.
    std::uint32_t id = v.id;
    std::string session = v.session;
    run_job(ws, cx, read_window_layout_job(ready->record, *target),
            [session, id, cols, rows](Workspace& w, kc::Result<kc::TmuxWindowState> r, Cx& c) {
              apply_window_layout(w, session, id, cols, rows, std::move(r), c);
            });
  }
}

}  // namespace varlith::workspace
