// The sidebar as the dock's panel: each of its rows' asks reaches the
// window's matching service, the window's events reach its menus, and its
// column shows what the services tell of this machine's agent and the notes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace sidebar_panel_test {

using namespace varlith;
using namespace varlith::sidebar;
namespace api = varlith::workspace::api;
namespace events = varlith::workspace::events;
namespace model = varlith::workspace::model;

// Writes this machine as "local" and another by its slug, so the expected calls below can be plain
// strings.
std::string where(const SavedTarget& m) { return std::holds_alternative<LocalTarget>(m) ? "local" : std::get<RemoteTarget>(m).slug; }

// Services that write down each call, over a model of their own.
class RecordedServices final : public api::Services {
 public:
  // The model is a real one, so an event emitted on it reaches the subscriptions the panel makes
  // in its constructor.
  explicit RecordedServices(ui::App& app) : model_(model::make_model(app)) {}
  std::vector<std::string> calls;
  // What local_agent() and notes() hand out. Both return copies, so a change made by a test shows
  // only when the panel is next rendered.
  LocalAgent local;
  Notes told;

  varlith::core::Connector connector_for(const SavedTarget&) const override { return nullptr; }
  // Keeps only the kind; the arguments are dropped.
  void open(std::string_view kind, api::ItemArgs) override { calls.push_back(fmt::format("open {}", kind)); }
  std::optional<std::pair<SavedTarget, std::string>> focused_session() const override { return std::nullopt; }
  void send_mux_command(std::string, std::optional<varlith::core::json::Value>) override {}
  ui::Poster poster() const override { return {}; }
  const model::Model& model() const override { return model_; }
  LocalAgent local_agent() const override { return local; }
  Notes notes() const override { return told; }
  // True, so that a test starting from false can tell that the answer really came from here.
  bool terminal_tab_active() const override { return true; }

  void let_worker_go(const SavedTarget& m, const std::string& pane, const std::string& parent, std::string name) override {
    // Written in the order the service receives them, the parent before the name. The host takes
    // those two the other way round, so a mix-up would show in the string.
    calls.push_back(fmt::format("let go {} {} {} {}", where(m), pane, parent, name));
  }
  void reshow_note() override { calls.push_back("reshow note"); }
  void focus_front_tab() override { calls.push_back("focus front"); }
  void start_local_agent() override { calls.push_back("start local"); }
  void new_session(const SavedTarget& m) override { calls.push_back("new session " + where(m)); }
  void close_session(const SavedTarget& m, const std::string& s) override {
    calls.push_back(fmt::format("close session {} {}", where(m), s));
  }
  void focus_session(const SavedTarget& m, const std::string& s) override {
    calls.push_back(fmt::format("focus {} {}", where(m), s));
  }
  void open_session_beside(const SavedTarget& m, const std::string& s, std::optional<std::int64_t> w) override {
    // No window is written as -1, which keeps it apart from a window with index 0.
    calls.push_back(fmt::format("beside {} {} {}", where(m), s, w.value_or(-1)));
  }
  void read_unfolded_windows() override { calls.push_back("read unfolded"); }
  void rename_window(const SavedTarget& m, const std::string& s, std::int64_t i, const std::string& n) override {
    calls.push_back(fmt::format("rename window {} {} {} {}", where(m), s, i, n));
  }
  void show_machine_qr(const std::string& slug, const std::string& name) override {
    calls.push_back(fmt::format("qr {} {}", slug, name));
  }
  void rename_machine(const std::string& slug, const std::string& current) override {
    calls.push_back(fmt::format("rename machine {} {}", slug, current));
  }
  void upgrade_machine(const SavedTarget& m) override { calls.push_back("upgrade " + where(m)); }
  void dismiss_machine_upgrade(const SavedTarget& m) override { calls.push_back("dismiss upgrade " + where(m)); }
  void adopt_worker(const SavedTarget& m, const std::string& s, std::int64_t i, const DraggedAgentRow& d,
                    std::optional<std::string> pane) override {
    // The machine written is the one dropped on; the dragged row's own machine is left out and
    // only its pane is shown. A missing target pane reads "-".
    calls.push_back(fmt::format("adopt {} {} {} {} {}", where(m), s, i, d.pane, pane.value_or("-")));
  }
  void set_role(const SavedTarget& at, std::string address, std::string name, std::string role) override {
    calls.push_back(fmt::format("role {} {} {} {}", where(at), address, name, role));
  }
  void open_subagent(const SavedTarget& m, const std::string& s, std::int64_t i, const std::string& lead,
                     const std::string& id, const std::string& description) override {
    calls.push_back(fmt::format("subagent {} {} {} {} {} {}", where(m), s, i, lead, id, description));
  }

 private:
  model::Model model_;
};

// A panel over recorded services, with no window opened. The order of the members matters: the
// panel keeps a plain pointer to the services, and the services' model is made from the app, so
// destruction has to run panel, services, app.
struct SidebarPanelTest : ::testing::Test {
  ui::test::TestApp t;
  RecordedServices services{t.app};
  std::shared_ptr<SidebarPanel> panel;
  void SetUp() override {
    api::ItemArgs args;
    args.services = &services;
    // Built directly instead of through register_sidebar, so services must be set in the arguments
    // beforehand.
    panel = std::make_shared<SidebarPanel>(t.app, args);
  }
  template <class E>
  void emit(E e) {
    // Sends the event through the model's emitter, the one the panel subscribed to, then lets the
    // app settle so that the handlers have run by the time the caller checks.
    services.model().events.update(t.app, [&](events::Emitter&, ui::Context<events::Emitter>& c) { c.emit(std::move(e)); });
    t.run_until_idle();
  }
  // Goes through the panel, so it must not be called after a test has reset it.
  const Menus& menus() { return panel->menus().read(t.app); }
  // Every text the window drew, a line each.
  static std::string texts(const ui::AppWindow& w) {
    std::string out;
    // Takes text nodes only, each ended by a line break, so a search for a phrase matches within
    // one drawn text and does not run across two neighbours.
    for (const auto& n : w.nodes())
      if (n.element->kind == ui::ElementKind::text) out += n.element->text + "\n";
    return out;
  }
};

// Runs each of the host's asks through run_host and compares the one line the services recorded,
// then checks that a runner kept past its panel does nothing.
TEST_F(SidebarPanelTest, EachAskOfTheRowsIsTheWindowsMatchingService) {
  const RemoteTarget studio{"studio", "Studio"};
  AgentPane worker;
  // The id is the only field let_worker_go passes on, so the rest of the pane can stay at its
  // defaults.
  worker.id = "%4";
  struct Case {
    std::function<void(Host&)> ask;
    std::string call;
  };
  // Every argument differs from its neighbours where it can, so a swapped pair would change the
  // string. In let_worker_go, for example, "helper" and "here/%1" go in and come out as "here/%1
  // helper".
  const Case cases[] = {
      {[&](Host& h) { h.open_beside(studio, "s", 3); }, "beside studio s 3"},
      {[&](Host& h) { h.open_beside(LocalTarget{}, "s", std::nullopt); }, "beside local s -1"},
      {[&](Host& h) { h.rename_window(LocalTarget{}, "s", 2, "build"); }, "rename window local s 2 build"},
      {[&](Host& h) { h.focus_session(studio, "s"); }, "focus studio s"},
      {[&](Host& h) { h.folds_changed(); }, "read unfolded"},
      {[&](Host& h) { h.let_worker_go(studio, worker, "helper", "here/%1"); }, "let go studio %4 here/%1 helper"},
      {[&](Host& h) { h.adopt_dropped(LocalTarget{}, "s", 1, DraggedAgentRow{studio, "t", 0, "%9", "x"}, "%2"); },
       "adopt local s 1 %9 %2"},
      {[&](Host& h) { h.retry_local_agent(); }, "start local"},
      {[&](Host& h) { h.new_session(studio); }, "new session studio"},
      {[&](Host& h) { h.close_session(LocalTarget{}, "s"); }, "close session local s"},
      {[&](Host& h) { h.set_role(studio, "here/%4", "helper", "tests"); }, "role studio here/%4 helper tests"},
      {[&](Host& h) { h.return_focus(); }, "focus front"},
      {[&](Host& h) { h.reshow_note(); }, "reshow note"},
      {[&](Host& h) { h.show_machine_qr("studio", "Studio"); }, "qr studio Studio"},
      {[&](Host& h) { h.rename_machine("studio", "Studio"); }, "rename machine studio Studio"},
      {[&](Host& h) { h.start_machine_upgrade(studio); }, "upgrade studio"},
      {[&](Host& h) { h.dismiss_upgrade(LocalTarget{}); }, "dismiss upgrade local"},
      {[&](Host& h) { h.open_subagent(LocalTarget{}, "s", 1, "%1", "a7", "review"); }, "subagent local s 1 %1 a7 review"},
      {[&](Host& h) { h.services().open("settings", {}); }, "open settings"},
  };
  for (const Case& c : cases) {
    services.calls.clear();
    panel->run_host()(t.app, c.ask);
    // Comparing whole vectors also fails when an ask makes a second call or none. Nothing waits
    // for the app to go idle first, so the call has to happen within run_host itself.
    EXPECT_EQ(services.calls, std::vector<std::string>{c.call});
  }
  bool terminal = false;
  // This ask returns a value and records no call, so it is checked apart from the table.
  panel->run_host()(t.app, [&](Host& h) { terminal = h.terminal_tab_active(); });
  EXPECT_TRUE(terminal);
  // A listener that outlives its panel asks nothing.
  HostRunner run = panel->run_host();
  // Drops the last strong reference to the panel, and with it the link the runner holds weakly.
  // The services are still alive, so it is the panel's end alone that silences the runner.
  panel.reset();
  services.calls.clear();
  bool ran = false;
  // The flag shows that the function was not even entered, which is stronger than finding no
  // recorded call.
  run(t.app, [&](Host&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(SidebarPanelTest, TheWindowsEventsOpenAndCloseItsRoleFieldAndMachineMenu) {
  EXPECT_FALSE(panel->holds_note());
  emit(events::AskWorkerRole{LocalTarget{}, "studio/%4", "helper"});
  ASSERT_TRUE(menus().role_field);
  // The event's pane and worker become the field's address and name; the machine is part of the
  // address and is compared with it.
  EXPECT_EQ(menus().role_field->at, (RoleAddress{LocalTarget{}, "studio/%4"}));
  EXPECT_EQ(menus().role_field->name, "helper");
  EXPECT_TRUE(panel->holds_note());
  // The same event that closes the field also ends holds_note(), since that only asks whether a
  // field is open.
  emit(events::AdoptionBegun{});
  EXPECT_FALSE(menus().role_field);
  EXPECT_FALSE(panel->holds_note());

  // Opened through the real function in an entity update, as a right press would do, so the event
  // below has an open menu to close.
  panel->menus().update(t.app, [](Menus& m, MenusCx& cx) { open_machine_menu(m, LocalTarget{}, cx); });
  ASSERT_TRUE(menus().machine_menu);
  emit(events::MachineMenuDone{});
  EXPECT_FALSE(menus().machine_menu);
}

TEST_F(SidebarPanelTest, ItsColumnShowsTheLocalAgentAndTheNotesTheServicesTell) {
  // A failed agent carries a message and no version, which is the branch of local_view that copies
  // the message.
  services.local = {.state = api::Services::LocalAgent::State::failed, .message = "kelm stopped"};
  // The two notes take separate ways into the frame: agents becomes the adoption note and failure
  // becomes the notice. Both must be drawn at once.
  services.told.agents = api::Services::Note{"Letting helper go…", true};
  services.told.failure = "could not create a session: no tmux";
  // The window calls this builder for each frame, so a later redraw reads services.local again and
  // needs no new panel.
  auto& w = t.open([this](ui::AppWindow& win) {
    api::ItemContext icx{win, &services};
    return panel->render(icx, 300);
  }, {800, 600});
  t.run_until_idle();
  std::string tree = texts(w);
  for (const char* text : {"kelm stopped", "Start kelm", "Letting helper go…", "could not create a session: no tmux"})
    EXPECT_NE(tree.find(text), std::string::npos) << text;
  EXPECT_FALSE(w.find("sidebar-edge")) << "the dock draws the resize edge";
  // This machine's agent ready: its version line, and no start button.
  services.local = {.state = api::Services::LocalAgent::State::ready, .version = "0.4.12", .mux = "tmux 3.3a"};
  // Writing a plain field notifies nobody, so the new frame has to be asked for.
  w.refresh();
  t.run_until_idle();
  tree = texts(w);
  EXPECT_NE(tree.find("kelm 0.4.12 · tmux 3.3a · local only"), std::string::npos);
  // The button's text was found in the failed frame above, so its absence here comes from the
  // change of state.
  EXPECT_EQ(tree.find("Start kelm"), std::string::npos);
}

}  // namespace sidebar_panel_test
