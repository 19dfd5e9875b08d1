/*
 * Connects the sidebar to its window: clicks go out as calls on the window's services, and the
 * window's events come in as changes to the sidebar's menus. The constructor subscribes to those
 * events, and render gathers a fresh frame from the services each time and hands it to
 * render_sidebar. Clicks go through run_host, which builds a short-lived host around the services
 * and does nothing once the panel is destroyed. The panel keeps only a plain pointer to the
 * services, so they have to outlive it.
 */
#include "desktop/app/views/sidebar/panel.hpp"

#include "desktop/app/views/sidebar/sidebar.hpp"

namespace varlith::sidebar {

namespace api = workspace::api;
namespace events = workspace::events;

namespace {

// What a sidebar row's click asks for, as calls on the window's services:
// each one that changes the window runs after the click's own update.
class ServicesHost final : public Host {
 public:
  // Holds two references and owns nothing. run_host makes one on the stack for a single call, so a
  // listener must not keep the Host& after it returns.
  ServicesHost(ui::App& app, api::Services& services) : app_(app), services_(services) {}
  ui::App& app() override { return app_; }
  api::Services& services() override { return services_; }
  AgentTree agent_tree() override { return services_.agent_tree(app_); }
  bool terminal_tab_active() override { return services_.terminal_tab_active(); }
  void open_beside(const SavedTarget& machine, const std::string& session,
                   std::optional<std::int64_t> window) override {
    services_.open_session_beside(machine, session, window);
  }
  void rename_window(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& name) override {
    services_.rename_window(machine, session, index, name);
  }
  void focus_session(const SavedTarget& machine, const std::string& session) override {
    services_.focus_session(machine, session);
  }
  void folds_changed() override { services_.read_unfolded_windows(); }
  void let_worker_go(const SavedTarget& machine, const AgentPane& row, std::string name,
                     std::string parent) override {
    // The order changes here: the host takes name then parent, the services take parent then name.
    // Both are strings, so the compiler would not notice a swap. Of the row, only its pane id goes
    // on.
    services_.let_worker_go(machine, row.id, parent, std::move(name));
  }
  void adopt_dropped(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const DraggedAgentRow& dragged, std::optional<std::string> pane) override {
    // The machine, session and index name the window that was dropped on; the agent being dragged
    // is described by dragged alone.
    services_.adopt_worker(machine, session, index, dragged, std::move(pane));
  }
  void retry_local_agent() override { services_.start_local_agent(); }
  void new_session(const SavedTarget& machine) override { services_.new_session(machine); }
  void close_session(const SavedTarget& machine, const std::string& session) override {
    services_.close_session(machine, session);
  }
  void set_role(const SavedTarget& at, std::string address, std::string name, std::string role) override {
    services_.set_role(at, std::move(address), std::move(name), std::move(role));
  }
  void return_focus() override { services_.focus_front_tab(); }
  void reshow_note() override { services_.reshow_note(); }
  void show_machine_qr(const std::string& slug, const std::string& name) override {
    services_.show_machine_qr(slug, name);
  }
  void rename_machine(const std::string& slug, const std::string& current) override {
    services_.rename_machine(slug, current);
  }
  void start_machine_upgrade(const SavedTarget& machine) override { services_.upgrade_machine(machine); }
  void dismiss_upgrade(const SavedTarget& machine) override { services_.dismiss_machine_upgrade(machine); }
  void open_subagent(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& lead, const std::string& id, const std::string& description) override {
    services_.open_subagent(machine, session, index, lead, id, description);
  }

 private:
  ui::App& app_;
  api::Services& services_;
};

// Turns the services' report into what the rows draw. A state that is neither ready nor failed
// counts as waiting, so a state added later would show as waiting too.
LocalAgentView local_view(const api::Services::LocalAgent& a) {
  using State = api::Services::LocalAgent::State;
  LocalAgentView v;
  v.kind = a.state == State::ready    ? LocalAgentView::Kind::ready
           : a.state == State::failed ? LocalAgentView::Kind::failed
                                      : LocalAgentView::Kind::waiting;
  // The kind decides which fields are filled: ready gets the version and address fields, the other
  // two get the message, and the rest keep their defaults.
  if (v.kind == LocalAgentView::Kind::ready) {
    v.version = a.version;
    v.mux = a.mux;
    v.url = a.url;
    v.hostname = a.hostname;
    v.chat_subagents = a.chat_subagents;
  } else {
    v.message = a.message;
  }
  return v;
}

// Subscribes fn to events of type E on the window's model and runs it inside an update of the
// menus. The caller has to keep the returned subscription.
template <class E, class F>
ui::Subscription on_event(ui::App& app, const api::Services& services, ui::WeakEntity<Menus> menus, F fn) {
  // The event arrives as an untyped pointer, and subscribing by typeid(E) is what makes the cast
  // back to E valid. The menus are captured weakly, so a subscription does not keep them alive.
  return app.subscribe_raw(services.model().events.id(), typeid(E), [menus, fn](const void* e, ui::App& a) {
    menus.update(a, [&](Menus& m, MenusCx& cx) { fn(m, *static_cast<const E*>(e), cx); });
  });
}

}  // namespace

// Needs args.services to be set, as the subscriptions below dereference it; register_sidebar
// checks that first. The panel holds the only lasting strong reference to the link, which is how
// run_host's weak one notices that the panel is gone. events_ is declared last, so the
// subscriptions are dropped before the menus.
SidebarPanel::SidebarPanel(ui::App& app, const api::ItemArgs& args)
    : app_(app), window_(args.window), link_(std::make_shared<Link>(Link{args.services})), menus_(app.create<Menus>()) {
  auto weak = menus_.downgrade();
  events_.push_back(on_event<events::AdoptionBegun>(app, *args.services, weak, [](Menus& m, const auto&, MenusCx& cx) {
    // With no field open there is nothing to redraw, so it leaves without a notify.
    if (!m.role_field) return;
    m.role_field.reset();
    cx.notify();
  }));
  events_.push_back(on_event<events::AskWorkerRole>(
      app, *args.services, weak, [run = run_host(), window = window_](Menus& m, const events::AskWorkerRole& e, MenusCx& cx) {
        // The runner was made once, when subscribing, and holds the link weakly, so storing it in
        // the panel's own subscription makes no ownership cycle.
        open_role_field(m, RoleAddress{e.machine, e.pane}, e.worker, "", run, window, cx);
      }));
  events_.push_back(on_event<events::MachineMenuDone>(app, *args.services, weak, [](Menus& m, const auto&, MenusCx& cx) {
    if (close_popup(m, Popup::machine_menu)) cx.notify();
  }));
}

HostRunner SidebarPanel::run_host() const {
  return [link = std::weak_ptr<Link>(link_)](ui::App& app, const std::function<void(Host&)>& fn) {
    // The lock is held until fn returns, so the link survives even if fn destroys the panel.
    auto held = link.lock();
    if (!held || !held->services) return;
    ServicesHost host(app, *held->services);
    fn(host);
  };
}

bool SidebarPanel::holds_note() const { return menus_.read(app_).role_field != nullptr; }

ui::Element SidebarPanel::render(api::ItemContext& icx, float width) {
  ui::App& app = icx.window.app();
  api::Services& s = *link_->services;
  AgentTree tree = s.agent_tree(app);
  std::optional<api::Services::FocusedView> view = s.focused_view();
  std::optional<std::pair<SavedTarget, std::string>> focused;
  const std::vector<WindowInfo>* view_windows = nullptr;
  if (view) {
    focused = std::pair{view->machine, view->session};
    // An empty window list is passed as null, just as when no view is focused, though focused
    // still names the session. The pointer leads into view, which must therefore live until
    // render_sidebar returns.
    if (!view->windows.empty()) view_windows = &view->windows;
  }
  api::Services::LocalAgent local = s.local_agent();
  api::Services::Notes notes = s.notes();
  std::optional<AdoptionNote> note;
  if (notes.agents) note = AdoptionNote{notes.agents->text, notes.agents->ok};
  api::Services::Account account = s.account();
  // Filled by position, so the order must follow SidebarFrame's. note and focused are moved from
  // here and must not be read below.
  SidebarFrame f{tree,         s.model(),          local_view(local),  std::move(note),
                 local.no_utf8, account.signed_in_as, width,              std::move(focused),
                 view_windows, run_host(),          menus_.downgrade(), menus_.read(app),
                 {}};
  // Asks the services for the time at each call instead of fixing it when the frame is built.
  f.now = [&s] { return s.now_ms(); };
  f.account.signed_in_as = account.signed_in_as;
  if (account.profile) f.account.profile = AccountFooter::Profile{account.profile->name, account.profile->email};
  f.account.picture = account.picture;
  if (account.sign_in) f.account.sign_in = AccountFooter::Code{account.sign_in->user_code, account.sign_in->address};
  f.account.sign_in_note = account.sign_in_note;
  f.account.extra_window = s.extra_window();
  f.notice = notes.failure;
  f.services = &s;
  return render_sidebar(f, icx.window);
}

// Returns the first match. A null handle is passed over, as dynamic_cast of null yields null. The
// pointer owns nothing and is valid only while the panel's handle lives.
SidebarPanel* sidebar_panel(const std::vector<api::PanelHandle>& panels) {
  for (const auto& p : panels)
    if (auto* sidebar = dynamic_cast<SidebarPanel*>(p.get())) return sidebar;
  return nullptr;
}

void register_sidebar(ui::App& app) {
  api::register_panel(app, [](ui::App& a, const api::ItemArgs& args) -> api::PanelHandle {
    // A window without services gets no sidebar; the constructor relies on this check.
    if (!args.services) return nullptr;
    return std::make_shared<SidebarPanel>(a, args);
  });
}

}  // namespace varlith::sidebar
