#include "desktop/app/views/sidebar/role_field.hpp"

#include <fmt/format.h>

#include "desktop/kit/input.hpp"

namespace varlith::sidebar {

namespace {

// One scalar value at `i`: its code point and length; a broken sequence is
// one byte that is not white space.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  char32_t c = n == 1 ? b : b & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; k++) {
    auto x = static_cast<unsigned char>(s[i + k]);
    if ((x >> 6) != 0x2) return {0xfffd, 1};
    c = (c << 6) | (x & 0x3f);
  }
  return {c, n};
}

// The White_Space property of Unicode.
bool white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xd) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  std::size_t start = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = scalar_at(s, i);
    if (!white_space(c)) {
      if (!seen) start = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

}  // namespace

std::string cut_role_text(std::string_view text) {
  std::string t = trim_unicode(text);
  std::size_t i = 0;
  for (std::size_t count = 0; i < t.size() && count < kRoleLength; count++) i += scalar_at(t, i).second;
  t.resize(i);
  return t;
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
  f->opening = trim_unicode(current);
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
  return ui::div()
      .id(std::move(id))
      .w(ui::pct(100))
      .h(ui::px(24))
      .with([](ui::Style& s) { s.padding.left = s.padding.right = ui::px(6); })
      .flex_row()
      .items(ui::Align::center)
      .rounded(4)
      .border(1, color_of(p.accent))
      .bg(color_of(p.background))
      .text_size(ui::rems(0.75f))
      .text_color(color_of(p.text))
      .on_action<input::Escape>([weak](const input::Escape&, ui::EventContext& ecx) {
        weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { set_agent_role(m, std::nullopt, cx); });
      })
      .child(ui::div().grow().shrink(1).basis(ui::px(0)).min_w(ui::px(0)).child(
          kit::TextInput::render(f.input, window, "side-role-input")));
}

}  // namespace varlith::sidebar
