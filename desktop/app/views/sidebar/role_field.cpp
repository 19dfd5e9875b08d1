#include "desktop/app/views/sidebar/role_field.hpp"

#include <fmt/format.h>

#include "desktop/core/state/helpers.hpp"
#include "desktop/kit/input.hpp"

namespace varlith::sidebar {


std::string cut_role_text(std::string_view text) {
  return core::state::take_chars(core::state::trim_white_space(text), kRoleLength);
}

RoleAddress role_address_of(const AgentTree& tree, const SavedTarget& machine, const AgentPane& worker) {
  auto coordinator = worker_coordinator(tree, machine, worker);
  if (!coordinator || coordinator->machine == machine) return {machine, worker.id};
  if (!std::holds_alternative<LocalTarget>(machine)) return {coordinator->machine, std::get<RemoteTarget>(machine).slug + "/" + worker.id};
  if (tree.local_slug.empty()) return {coordinator->machine, worker.id};
  return {coordinator->machine, tree.local_slug + "/" + worker.id};
}

void open_role_field(Menus& m, RoleAddress at, std::string name, std::string current, HostRunner run_host,
                     ui::AppWindow* window, MenusCx& cx) {
  ui::App& app = cx.app();
  auto f = std::make_shared<RoleField>();
  f->at = std::move(at);
  f->name = std::move(name);
  f->opening = core::state::trim_white_space(current);
  f->opened = std::chrono::steady_clock::now();
  f->run_host = std::move(run_host);
  f->input = app.create<kit::TextInput>(
      app, kit::TextInputOptions{.placeholder = fmt::format("Role for {} — Enter to save, Esc to skip", f->name)});
  f->input.update(app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(current, icx); });
  RoleField* self = f.get();
  f->events.push_back(cx.subscribe<kit::TextInput, kit::input_event::Enter>(
      f->input, [self](Menus& menus, const kit::input_event::Enter&, MenusCx& c) {
        if (menus.role_field.get() != self) return;
        std::string text = cut_role_text(self->input.read(c.app()).text());
        if (text == self->opening) set_agent_role(menus, std::nullopt, c);
        else set_agent_role(menus, std::move(text), c);
      }));
  f->events.push_back(cx.subscribe<kit::TextInput, kit::input_event::Blur>(
      f->input, [self, window](Menus& menus, const kit::input_event::Blur&, MenusCx& c) {
        if (menus.role_field.get() != self) return;
        // A field that has only just opened loses the focus to the press or
        // the menu that opened it: it takes the focus back.
        if (std::chrono::steady_clock::now() - self->opened < std::chrono::milliseconds(400)) {
          if (window) window->focus(self->input.read(c.app()).focus_handle());
          return;
        }
        set_agent_role(menus, std::nullopt, c);
      }));
  if (window) window->focus(f->input.read(app).focus_handle());
  m.role_field = std::move(f);
  cx.notify();
}

bool open_window_role_field(Menus& m, const AgentTree& tree, const SavedTarget& machine, const std::string& session,
                            std::int64_t index, HostRunner run_host, ui::AppWindow* window, MenusCx& cx) {
  auto lead = window_lead_pane(tree, machine, session, index);
  if (!lead || !lead->orch || lead->orch->role != "worker" || lead->orch->parent.empty()) return false;
  std::string name = pane_display_name(tree, PaneRef{machine, lead->id});
  open_role_field(m, role_address_of(tree, machine, *lead), std::move(name), lead->orch->about, std::move(run_host),
                  window, cx);
  return true;
}

void set_agent_role(Menus& m, std::optional<std::string> role, MenusCx& cx) {
  std::shared_ptr<RoleField> f = std::exchange(m.role_field, nullptr);
  if (!f) return;
  cx.notify();
  // The field goes after this update: its own subscription may be the one
  // running.
  cx.app().defer([f](ui::App&) {});
  if (!f->run_host) return;
  f->run_host(cx.app(), [&](Host& host) {
    host.return_focus();
    if (role) host.set_role(f->at.machine, f->at.pane, f->name, std::move(*role));
    else host.reshow_note();
  });
}

ui::Element render_role_field(const RoleField& f, ui::WeakEntity<Menus> weak, std::string id, const Palette& p,
                              ui::AppWindow& window) {
  // The input is the field's one box, in the accent's border.
  return ui::div()
      .id(std::move(id))
      .w(ui::pct(100))
      .flex_col()
      .on_action<input::Escape>([weak](const input::Escape&, ui::EventContext& ecx) {
        weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { set_agent_role(m, std::nullopt, cx); });
      })
      .child(kit::TextInput::render(f.input, window, "side-role-input")
                 .border(1, color_of(p.accent))
                 .bg(color_of(p.background)));
}

}  // namespace varlith::sidebar
