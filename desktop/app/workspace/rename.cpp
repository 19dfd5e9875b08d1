// The rename card's state for a window: opening it on the window's name,
// its save (one at a time) and the answer of the rename.
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/join_card.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void open_rename_card(Workspace& ws, RenameTarget target, std::string current, std::string placeholder, Cx& cx) {
  PublishCards publish{ws, cx};
  RenameCard card;
  card.target = std::move(target);
  card.text = current;
  card.current = std::move(current);
  card.placeholder = std::move(placeholder);
  ui::App& app = cx.app();
  auto input = app.create<kit::TextInput>(app, kit::TextInputOptions{.placeholder = card.placeholder});
  input.update(app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(card.text, icx); });
  card.events->push_back(cx.subscribe<kit::TextInput, kit::input_event::Enter>(
      input, [](Workspace& w, const kit::input_event::Enter&, Cx& c) {
        // The save may close the card, and with it this very subscription:
        // it is let go after this update.
        auto hold = frame_of(w).rename_card ? frame_of(w).rename_card->events : nullptr;
        save_typed_rename(w, false, c);
        c.app().defer([hold](ui::App&) {});
      }));
  if (ws.window) ws.window->focus(input.read(app).focus_handle());
  card.input = std::move(input);
  frame_of(ws).rename_card = std::move(card);
  cx.notify();
}

void save_typed_rename(Workspace& ws, bool reset, Cx& cx) {
  FrameState& f = frame_of(ws);
  if (!f.rename_card || f.rename_card->saving) return;
  if (f.rename_card->input) f.rename_card->text = f.rename_card->input->read(cx.app()).text();
  commit_rename_card(ws, reset, cx);
}

void rename_window_at(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                      std::string current, Cx& cx) {
  goto_session_window(ws, machine, session, index, cx);
  TabView* v = ws.group.focused_view();
  if (!v || v->machine != machine) return;
  open_rename_card(ws, WindowTarget{v->id, index}, std::move(current), "Window name", cx);
}

void open_window_rename(Workspace& ws, std::uint32_t view, const std::vector<kc::mux::WindowInfo>& windows, Cx& cx) {
  for (auto& w : windows)
    if (w.active) {
      open_rename_card(ws, WindowTarget{view, w.index}, clean_label(w.name), "Window name", cx);
      return;
    }
}

void rename_window_action(Workspace& ws, Cx& cx) {
  TabView* v = ws.group.focused_view();
  if (!v || v->local_shell) return;
  std::uint32_t id = v->id;
  if (std::any_of(v->windows.begin(), v->windows.end(), [](auto& w) { return w.active; })) {
    open_window_rename(ws, id, v->windows, cx);
    return;
  }
  // A failed read opens nothing and says nothing.
  run_job(ws, cx, windows_job(connector_for(ws, v->machine), v->session, v->client),
          [id](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
            if (r) open_window_rename(w, id, *r, c);
          });
}

void save_rename_card(Workspace& ws, std::string typed, Cx& cx) {
  FrameState& f = frame_of(ws);
  if (!f.rename_card || f.rename_card->saving) return;
  f.rename_card->text = std::move(typed);
  commit_rename_card(ws, false, cx);
}

void commit_rename_card(Workspace& ws, bool reset, Cx& cx) {
  PublishCards publish{ws, cx};
  FrameState& f = frame_of(ws);
  if (!f.rename_card) return;
  RenameCommit what = rename_commit(*f.rename_card, reset);
  if (what.kind == RenameCommit::nothing) return;
  if (what.kind == RenameCommit::close) {
    f.rename_card.reset();
    cx.notify();
    return;
  }
  RenameCard& card = *f.rename_card;
  std::optional<std::string> name = what.name;
  if (name) {
    // What the account shows everywhere: no control characters in it.
    *name = clean_machine_name(*name);
    if (name->empty()) name.reset();
  }
  card.saving = true;
  card.error.reset();
  cx.notify();
  if (auto* machine = std::get_if<MachineTarget>(&card.target)) {
    run_job(ws, cx, rename_machine_job(machine->slug, std::move(name)),
            [](Workspace& w, kc::Result<kc::machines::Machine> r, Cx& c) { apply_machine_rename(w, std::move(r), c); });
    return;
  }
  auto target = std::get<WindowTarget>(card.target);
  TabView* view = ws.group.active_tab_view(target.view);
  if (!view) {
    f.rename_card.reset();
    return;
  }
  if (view->pending_window) {
    // Sent once the view attaches: "goto-window", then "rename-window".
    view->pending_window = target.index;
    view->pending_rename = *what.name;
    f.rename_card.reset();
    return;
  }
  kc::Connector conn = connector_for(ws, view->machine);
  // Every argument is a named local: this compiler frees a temporary of a
  // co_await's full expression that the awaited call still holds.
  auto job = [](kc::Connector conn, std::string session, std::string client, std::int64_t index,
                std::string name) -> kc::Task<kc::Result<void>> {
    std::string go = "goto-window", rename = "rename-window";
    std::optional<kc::json::Value> to_window = kc::json::Value{index}, new_name = kc::json::Value{std::move(name)};
    auto went = mux_action_job(conn, session, std::move(go), client, std::move(to_window));
    auto r = co_await std::move(went);
    if (!r) co_return r;
    auto renamed = mux_action_job(conn, session, std::move(rename), client, std::move(new_name));
    co_return co_await std::move(renamed);
  };
  run_job(ws, cx, job(std::move(conn), view->session, view->client, target.index, *what.name),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_window_rename(w, std::move(r), c); });
}

void apply_window_rename(Workspace& ws, kc::Result<void> r, Cx& cx) {
  PublishCards publish{ws, cx};
  FrameState& f = frame_of(ws);
  if (!r) {
    // The card stays with what was typed, so it can be mended or cancelled.
    if (f.rename_card) {
      f.rename_card->saving = false;
      f.rename_card->error = r.error().text;
    }
  } else {
    f.rename_card.reset();
  }
  refresh_active_tab_panes(ws, cx);
  cx.notify();
}

}  // namespace varlith::workspace
