/*
 * Wraps a terminal view entity in the workspace's Terminal interface and registers the maker that
 * builds such wrappers. The maker opens either a session view or a local shell, depending on which
 * alternative the request holds. After that the wrapper keeps no terminal state of its own:
 * queries read the entity through the app, and changes run inside the entity's update, where the
 * view and its context are at hand.
 */
#include "desktop/app/views/terminal/pane_terminal.hpp"

#include <cstdlib>

#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/views/terminal/render.hpp"
#include "desktop/app/views/terminal/shells.hpp"

namespace varlith::terminal {

namespace {

namespace api = workspace::api;

// A pane without geometry keeps an empty box at 0, 0. No cell falls inside it, but it still counts
// where the mouse code asks for at least two panes.
std::vector<PaneBox> pane_boxes_of(const std::vector<varlith::core::mux::PaneRow>& rows) {
  std::vector<PaneBox> out;
  for (const auto& r : rows) {
    PaneBox b{r.id, 0, 0, 0, 0, r.active};
    if (r.geometry) b.left = r.geometry->left, b.top = r.geometry->top, b.width = r.geometry->width,
                    b.height = r.geometry->height;
    out.push_back(std::move(b));
  }
  return out;
}

// Holds the app as a plain pointer, so the app must outlive each wrapper.
class PaneTerminal final : public api::Terminal {
 public:
  PaneTerminal(ui::App& app, TerminalViewEntity view) : app_(&app), view_(std::move(view)) {}

  ui::FocusHandle focus_handle() const override { return read().focus_handle; }
  ui::Element render(ui::AppWindow& window) override { return render_terminal_view(view_, window); }
  varlith::core::SessionStatus status() const override { return read().status(); }
  std::string title() const override {
    const TerminalView& v = read();
    // getenv returns null when SHELL is unset, and that null is passed on as it is.
    if (v.is_local_shell) return shell_tab_title(v.title(), std::getenv("SHELL"));
    return v.title();
  }
  std::pair<std::uint16_t, std::uint16_t> grid_size() const override {
    auto size = read().term_session.shared->size();
    return {size.columns, size.rows};
  }
  ui::Subscription subscribe(std::function<void(const api::TerminalEvent&, ui::App&)> fn) override {
    // The raw subscription delivers an untyped pointer. The cast below is right only while the
    // type named here and the type cast to are the same, so change them together.
    return app_->subscribe_raw(view_.id(), typeid(api::TerminalEvent),
                               [fn = std::move(fn)](const void* e, ui::App& app) {
                                 fn(*static_cast<const api::TerminalEvent*>(e), app);
                               });
  }

  void write_input(std::string bytes) override {
    // The namespace is spelled out because this method hides the free function of the same name;
    // set_divider_drag, set_ui_mode and show_open_failure do likewise.
    update([&](TerminalView& v, Vx& cx) { terminal::write_input(v, std::move(bytes), cx); });
  }
  void retry() override {
    update([](TerminalView& v, Vx& cx) { retry_session(v, cx); });
  }
  void set_panes(const std::vector<varlith::core::mux::PaneRow>& rows, bool flash) override {
    update([&](TerminalView& v, Vx& cx) {
      // Joined with the old value, so a flash still waiting is not lost when newer rows arrive
      // without one.
      v.flash_pending = v.flash_pending || flash;
      set_session_panes(v, pane_boxes_of(rows), cx);
    });
  }
  void set_divider_drag(bool on) override {
    update([&](TerminalView& v, Vx& cx) { terminal::set_divider_drag(v, on, cx); });
  }
  void set_ui_mode(bool on) override {
    update([&](TerminalView& v, Vx& cx) { terminal::set_ui_mode(v, on, cx); });
  }
  void set_machine_name(std::string name) override {
    update([&](TerminalView& v, Vx&) { v.machine_name = std::move(name); });
  }
  void settings_changed() override {
    const EmulationOptions o = emulation_options(*app_);
    update([&](TerminalView& v, Vx&) { apply_emulation_options(v, o); });
  }
  void show_no_pty(std::optional<std::string> label, std::optional<varlith::core::ptys::Ptys> ptys) override {
    update([&](TerminalView& v, Vx& cx) {
      v.no_pty_details = NoPtyDetails{std::move(label), std::move(ptys)};
      cx.notify();
    });
  }
  void show_open_failure(std::string_view error) override {
    update([&](TerminalView& v, Vx& cx) { terminal::show_open_failure(v, error, cx); });
  }

  // The process id is read at the call and handed to the job, which gets no reference to the view;
  // the two methods below work the same way.
  varlith::core::Task<std::optional<std::string>> working_folder() const override {
    return shell_folder_job(read().shell_pid());
  }
  varlith::core::Task<std::vector<std::string>> running_programs() const override {
    return shell_children_job(read().shell_pid());
  }
  varlith::core::Task<varlith::core::Result<api::OpenedFile>> open_link(std::string text) const override {
    return open_shell_link_job(read().shell_pid(), std::move(text));
  }

  // Not part of the workspace interface; view_entity reaches it after its cast.
  const TerminalViewEntity& view() const { return view_; }

 private:
  const TerminalView& read() const { return view_.read(*app_); }
  template <class F>
  void update(F&& f) {
    // Callers capture their parameters by reference, so this relies on the function being run
    // before update returns.
    view_.update(*app_, std::forward<F>(f));
  }

  ui::App* app_;
  TerminalViewEntity view_;
};

}  // namespace

void register_terminal(ui::App& app) {
  // Whatever is not a SessionTerminal must be a ShellTerminal: std::get throws for a further
  // alternative, so adding one needs its own branch here.
  api::register_terminal_maker(app, [](ui::App& a, ui::Executor& exec, const api::TerminalOf& of) -> api::TerminalHandle {
    if (const auto* s = std::get_if<api::SessionTerminal>(&of))
      return std::make_shared<PaneTerminal>(
          a, new_session_view(a, exec, s->connector, s->session, s->client, s->on_this_computer));
    return std::make_shared<PaneTerminal>(a, start_local_shell(a, exec, std::get<api::ShellTerminal>(of).folder));
  });
}

std::optional<TerminalViewEntity> view_entity(const api::Terminal& t) {
  // The pointer form of the cast gives null for another implementation, where the reference form
  // would throw.
  if (const auto* p = dynamic_cast<const PaneTerminal*>(&t)) return p->view();
  return std::nullopt;
}

}  // namespace varlith::terminal
