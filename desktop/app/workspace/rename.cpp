// The workspace's side of the rename card: where its steps run, which view
// a tmux window is renamed through, and the card opened on the window or
// machine a control names.
#include "desktop/app/workspace/rename.hpp"

#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

// ---- The host

RenamePart::RenamePart(WindowHost& w) : ws_(w.ws), cx_(w.cx) {}

renames::RenameFlow& RenamePart::flow() { return frame_of(ws_).rename; }

ui::Subscription RenamePart::on_enter(const ui::Entity<kit::TextInput>& input, Step step) {
  return cx_.subscribe<kit::TextInput, kit::input_event::Enter>(
      input, [step = std::move(step)](Workspace& w, const kit::input_event::Enter&, Cx& c) {
        Hosted<renames::RenameHost> h{w, c};
        step(h);
      });
}

kc::Task<kc::Result<kc::machines::Machine>> RenamePart::machine_rename_job(std::string slug,
                                                                            std::optional<std::string> name) {
  if (name) {
    // What the account shows everywhere: no control characters in it.
    *name = accounts::clean_machine_name(*name);
    if (name->empty()) name.reset();
  }
  return rename_machine_job(std::move(slug), std::move(name));
}

std::optional<kc::Task<kc::Result<void>>> RenamePart::window_rename_job(const renames::WindowTarget& target,
                                                                         const std::string& name) {
  TabView* view = ws_.group.active_tab_view(target.view);
  if (!view) return std::nullopt;
  if (view->pending_window) {
    // Sent once the view attaches: "goto-window", then "rename-window".
    view->pending_window = target.index;
    view->pending_rename = name;
    return std::nullopt;
  }
  return switch_view_window_job(ws_.machine.connector_for(view->machine), view->session, view->client, target.index,
                                name);
}

void RenamePart::refresh_panes() { refresh_active_tab_panes(ws_, cx_); }

// ---- The card on what a control names

void open_rename_card(Workspace& ws, renames::RenameTarget target, std::string current, std::string placeholder, Cx& cx) {
  Hosted<renames::RenameHost> h{ws, cx};
  frame_of(ws).rename.open(h, std::move(target), std::move(current), std::move(placeholder));
}

void apply_window_rename(Workspace& ws, kc::Result<void> r, Cx& cx) {
  Hosted<renames::RenameHost> h{ws, cx};
  frame_of(ws).rename.apply_window_rename(h, std::move(r));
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
  run_job(ws, cx, windows_job(ws.machine.connector_for(v->machine), v->session, v->client),
          [id](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
            if (r) open_window_rename(w, id, *r, c);
          });
}

// ---- A machine on the account

void rename_machine(Workspace& ws, std::string slug, std::string current, Cx& cx) {
  open_rename_card(ws, renames::MachineTarget{std::move(slug)}, clean_label(current), "Name on your account", cx);
}

void apply_machine_rename(Workspace& ws, kc::Result<kc::machines::Machine> r, Cx& cx) {
  Hosted<renames::RenameHost> h{ws, cx};
  frame_of(ws).rename.apply_machine_rename(h, std::move(r));
}

}  // namespace varlith::workspace
