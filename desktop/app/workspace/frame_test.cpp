// The frame on a bare workspace: strip fitting and its settling, tab
// titles, new session names, tooltip texts, rename commits, the UI mode's
// tmux lines and order, and the rendered strip, list and empty state
// driven by clicks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/commands.hpp"
#include "desktop/app/shell/view_actions.hpp"
#include "desktop/app/workspace/api/window_action.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/api/panel.hpp"
#include "desktop/app/workspace/api/status_item.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/core/flows/update.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/testkit/served.hpp"

// An action of a view the shell does not know, declared as a view declares it.
UI_UNIT_ACTION(frame_probe, Open)
UI_REGISTER_UNIT_ACTION(frame_probe, Open);

namespace {

using namespace varlith::workspace;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const bool frame_private_home = (desk_test::program_home(), true);

struct BareFrame : desk_test::FrameWorkspace {
  nlohmann::json dump() { return nlohmann::json::parse(ui::test::TestApp::dump_tree(*w)); }
  // The components' keys and the menus as the start hands them to the
  // platform, before the window has an agent.
  void hand_menus() {
    kit::init(t.app);
    varlith::MenuAccount account;
    t.app.platform().set_menus(std::make_shared<const std::vector<ui::Menu>>(
                                   varlith::build_menus(std::string("Looking for kelm…"), account, {})),
                               &t.app.keymap());
  }
};

// A side tab whose item gives no title is titled by the view that
// registered its kind, told the machine's name as the window shows it and
// the window a graph is scoped to; a kind no view registered by its name.
TEST_F(BareFrame, TabTitlesComeFromTheRegisteredKinds) {
  api::register_item_kind(
      t.app, "paged",
      {.make = [](ui::App&, const api::ItemArgs&) -> api::ItemHandle { return nullptr; },
       .takes = api::takes_machine | api::takes_scope,
       .title = [](const api::ItemKey& k, const std::string& machine, std::optional<std::int64_t> window) {
         return fmt::format("Paged · {} › {}{}", machine, k.scope.value_or("?"),
                            window ? fmt::format(" › {}", *window) : std::string());
       }});
  struct Case {
    Tab tab;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({Tab{TabId{api::ItemKey{"paged", LocalTarget{}, "s"}}, SideItem{}}, "Paged · here › s"});
  cases.push_back(
      {Tab{TabId{api::ItemKey{"paged", RemoteTarget{"m1", "Box\x1b[31m"}, "s"}}, SideItem{}}, "Paged · Box[31m › s"});
  cases.push_back({Tab{TabId{api::ItemKey{"paged", LocalTarget{}, "s"}}, SideItem{{}, 2}}, "Paged · here › s › 2"});
  cases.push_back({Tab{TabId{api::ItemKey{"unregistered", LocalTarget{}}}, SideItem{}}, "unregistered"});
  for (auto& c : cases) {
    EXPECT_EQ(tab_title(e->read(t.app), c.tab, "here", t.app).title, c.want);
    EXPECT_FALSE(tab_title(e->read(t.app), c.tab, "here", t.app).dot);
  }

  with([&](Workspace& ws, Cx& cx) { add_term(ws, cx, {"a", "b", "c"}); });
  const Workspace& ws = e->read(t.app);
  TabTitle three = tab_title(ws, ws.group.tabs[0], "here", t.app);
  EXPECT_EQ(three.title, "here › c +2");
  EXPECT_TRUE(three.dot);
  EXPECT_TRUE(three.tooltip.empty());  // no program set a title
  with([&](Workspace& w2, Cx&) { w2.group.tabs[0].term()->focused = 999; });
  EXPECT_EQ(tab_title(e->read(t.app), e->read(t.app).group.tabs[0], "here", t.app).title, "here › a +2");
}

TEST(Names, NewSessionsAndTooltips) {
  EXPECT_EQ(next_desk_name({}), "desk");
  EXPECT_EQ(next_desk_name({"desk", "desk2"}), "desk3");
  EXPECT_EQ(next_desk_name({"desk2"}), "desk");
  EXPECT_EQ(next_desk_name({"Desk"}), "desk");
  EXPECT_EQ(next_desk_name({"desk", "desk__dbars00000019", "desk2"}), "desk3");

  EXPECT_EQ(all_tip("tabs"), "All tabs");
  EXPECT_EQ(offline_tip("control.example"),
            "No connection to control.example. This machine's sessions keep working; other machines, sharing, and "
            "sign-in wait for it.");
  EXPECT_EQ(upgrade_running_tip("1.4.2"), "Updating kelm to v1.4.2");
  EXPECT_EQ(upgrade_running_tip("v1.4.2"), "Updating kelm to v1.4.2");
  EXPECT_EQ(upgrade_failed_tip("no disk"), "no disk (click to dismiss)");
  EXPECT_EQ(header_tip(HeaderTip::compose, false),
            "Write a message and send it to this terminal in one go (Ctrl+Shift+K)");
  EXPECT_EQ(header_tip(HeaderTip::compose, true), "Write a message and send it to this terminal in one go (⇧⌘E)");
  EXPECT_EQ(header_tip(HeaderTip::unzoom, false),
            "One pane is zoomed to fill the window. Show all panes (Ctrl+Shift+Z)");
  EXPECT_EQ(fixed_tip("toggle-sidebar"), "Sidebar (Ctrl+Shift+B)");
}

TEST_F(BareFrame, UiModeLinesAndOrder) {
  EXPECT_EQ(attach_options_args("=s__c:", false),
            (std::vector<std::string>{"set-option", "-t", "=s__c:", "status", "off", ";", "set-option", "-t", "=s__c:",
                                      "mouse", "on"}));
  EXPECT_EQ(attach_options_args("=s__c:", true),
            (std::vector<std::string>{"set-option", "-u", "-t", "=s__c:", "status", ";", "set-option", "-u", "-t",
                                      "=s__c:", "mouse"}));
  with([&](Workspace& ws, Cx& cx) {
    add_term(ws, cx, {"a"});
    add_term(ws, cx, {"b", "c"}, RemoteTarget{"m", "M"});
    add_term(ws, cx, {"a", "d"});  // the second view of a: a client of its own
    ws.group.active = 2;
    ws.group.tabs[2].term()->focused = ws.group.tabs[2].term()->views[0].id;
  });
  Workspace& ws = const_cast<Workspace&>(e->read(t.app));
  auto pairs = local_mode_pairs(ws.group);
  ASSERT_EQ(pairs.size(), 3u);
  // The focused view's client first (stable), the others in tab order.
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", ws.group.tabs[2].term()->views[0].client}));
  EXPECT_EQ(pairs[1].first == "a" ? pairs[2].first : pairs[1].first, "d");
}

TEST_F(BareFrame, StripListAndEmptyState) {
  with([&](Workspace& ws, Cx&) { ws.machine.local_agent = LocalMessage{"kelm is starting\x07"}; });
  EXPECT_EQ(text_under("workspace/main/content/empty-state"), "kelm is starting");
  with([&](Workspace& ws, Cx&) { ws.machine.local_agent = LocalReady{}; });
  EXPECT_EQ(text_under("workspace/main/content/empty-state"), "Pick a session on the left, or make a new one.");
  auto strip = w->bounds_of("strip");
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->h, 36);
  auto status = w->bounds_of("status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->h, 26);
  EXPECT_EQ(status->y + status->h, 600);

  with([&](Workspace& ws, Cx& cx) {
    for (int i = 0; i < 12; i++) add_term(ws, cx, {"session-with-a-long-name-" + std::to_string(i)});
    ws.group.active = 11;
  });
  for (int i = 0; i < 4; i++) t.run_until_idle();
  auto button = text_under("workspace/strip/tabs/tab-list-button");
  ASSERT_TRUE(button) << dump().dump();
  int hidden = std::stoi(*button);
  EXPECT_GE(hidden, 1);
  EXPECT_EQ(*button, std::to_string(hidden) + " more");
  // The active tab is shown, after the other shown tabs.
  auto active = w->find("tab-11");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->element->style.opacity, 1);
  auto last_shown = w->find(ui::element_id("tab", 11 - hidden - 1));
  ASSERT_TRUE(last_shown);
  EXPECT_GT(active->element->bounds.x, last_shown->element->bounds.x);

  ASSERT_TRUE(t.click("tab-list-button"));
  EXPECT_TRUE(e->read(t.app).group.tab_list_open);
  int rows = 0;
  auto d = dump();
  for (auto& el : d["elements"]) rows += el["id"].get<std::string>().starts_with("tab-list-item-");
  EXPECT_EQ(rows, 12);
  ASSERT_TRUE(t.click("tab-list-item-2"));
  EXPECT_EQ(e->read(t.app).group.active, 2u);
  EXPECT_FALSE(e->read(t.app).group.tab_list_open);

  // A click on "✕" closes that tab without activating it first.
  ASSERT_TRUE(t.click("close-tab-2"));
  EXPECT_EQ(e->read(t.app).group.tabs.size(), 11u);

  ASSERT_TRUE(t.hover("toggle-sidebar"));
  t.exec.advance(600ms);
  t.run_until_idle();
  ASSERT_TRUE(w->tooltip());
  auto tip = nlohmann::json::parse(ui::test::TestApp::dump_tree(*w));
  bool found = false;
  std::function<void(const ui::Element&)> walk = [&](const ui::Element& x) {
    found = found || x.text == "Sidebar (Ctrl+Shift+B)";
    for (auto& c : x.children) walk(c);
  };
  walk(*w->tooltip());
  EXPECT_TRUE(found);
}

// The update chip's clicks by its state; an install from this build tree
// is refused by the self-update, and the chip says why.
TEST_F(BareFrame, UpdateChipClicks) {
  auto state = [&] { return frame_of(const_cast<Workspace&>(e->read(t.app))).app_update; };
  auto set = [&](AppUpdate u) { with([&](Workspace& ws, Cx&) { frame_of(ws).app_update = std::move(u); }); };
  for (AppUpdate done : {AppUpdate{update::UpToDate{}}, AppUpdate{update::Failed{"no"}}}) {
    set(done);
    ASSERT_TRUE(t.click("update"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state()));
    EXPECT_FALSE(w->find("update"));
  }
  set(update::Updating{"checking"});
  ASSERT_TRUE(t.click("update"));
  ASSERT_TRUE(std::holds_alternative<update::Updating>(state()));
  EXPECT_EQ(std::get<update::Updating>(state()).phase, "checking");
  for (AppUpdate offer : {AppUpdate{update::Available{"0.3.0"}}, AppUpdate{update::Required{"0.3.0", "too old"}}}) {
    set(offer);
    ASSERT_TRUE(t.click("update"));
    desk_test::eventually(t, [&] { return !std::holds_alternative<update::Updating>(state()); }, 6s);
    ASSERT_TRUE(std::holds_alternative<update::Failed>(state()));
    EXPECT_EQ(std::get<update::Failed>(state()).error, varlith::core::kDevelopmentBuild);
    EXPECT_EQ(text_under("workspace/strip/strip-right/update"), "Update failed");
  }
}

// The menus list this machine once its agent is ready and the account's
// machines that are online and not down; a window opened with handed tabs
// publishes nothing.
TEST_F(BareFrame, MenuSnapshotOfTheMachines) {
  auto machine = [](std::string slug, std::string name, bool online, std::string state) {
    varlith::core::machines::Machine m;
    m.slug = std::move(slug);
    m.name = std::move(name);
    m.online = online;
    m.status.state = std::move(state);
    return m;
  };
  with([&](Workspace& ws, Cx&) {
    poke(ws.model.machines).account_machines = {machine("a", "Alpha", true, "up"), machine("b", "Beta", false, ""),
                           machine("c", "Gamma", true, "down"), machine("d", "De\x1blta", true, "")};
  });
  auto held = varlith::account_snapshot(t.app);
  EXPECT_FALSE(held.this_machine);
  std::vector<std::string> keys, names;
  for (auto& m : held.machines) keys.push_back(m.key), names.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Delta"}));

  with([&](Workspace& ws, Cx&) { ws.machine.local_agent = LocalReady{}; });
  held = varlith::account_snapshot(t.app);
  ASSERT_TRUE(held.this_machine);
  EXPECT_EQ(held.this_machine->key, "local");
  EXPECT_EQ(held.machines.size(), 2u);
  // The menu bar itself lists this machine.
  auto menus = t.app.platform().menus();
  ASSERT_TRUE(menus);
  std::function<bool(const std::vector<ui::MenuItem>&, const std::string&)> lists =
      [&](const std::vector<ui::MenuItem>& items, const std::string& label) {
        for (auto& i : items)
          if (i.label == label || lists(i.items, label)) return true;
        return false;
      };
  bool here = false;
  for (auto& m : *menus) here = here || lists(m.items, held.this_machine->name);
  EXPECT_TRUE(here) << held.this_machine->name;

  with([&](Workspace& ws, Cx&) {
    ws.extra_window = true;
    poke(ws.model.machines).account_machines.clear();
  });
  EXPECT_EQ(varlith::account_snapshot(t.app).machines.size(), 2u);
}

// What the services tell a view of this machine and of the machines'
// colours: this machine is named as the window names it, and coloured by its
// slug once its agent gave one, as its own row in the account's list is.
TEST_F(BareFrame, ServicesTellThisMachineAndTheColourSlots) {
  auto machine = [](std::string slug, std::string name) {
    varlith::core::machines::Machine m;
    m.slug = std::move(slug);
    m.name = std::move(name);
    m.online = true;
    return m;
  };
  with([](Workspace& ws, Cx& cx) { host_views(ws, cx); });
  auto services = [&]() -> api::Services& { return *e->read(t.app).services; };
  EXPECT_EQ(services().this_machine().slug, "");
  EXPECT_EQ(services().this_machine().name, "This machine");

  with([&](Workspace& ws, Cx&) {
    LocalReady ready;
    ready.version.slug = "own";
    ready.version.hostname = "box";
    ws.machine.local_agent = ready;
  });
  EXPECT_EQ(services().this_machine().slug, "own");
  EXPECT_EQ(services().this_machine().name, "box");

  with([&](Workspace& ws, Cx&) {
    poke(ws.model.machines).account_machines = {machine("a", "Alpha"), machine("own", "Mine"), machine("b", "Beta")};
  });
  EXPECT_EQ(services().this_machine().name, "Mine");
  const std::size_t here = services().machine_color_slot(LocalTarget{});
  const std::size_t a = services().machine_color_slot(RemoteTarget{"a", "Alpha"});
  const std::size_t b = services().machine_color_slot(RemoteTarget{"b", "Beta"});
  EXPECT_EQ(here, services().machine_color_slot(RemoteTarget{"own", "Mine"}));
  EXPECT_NE(a, b);
  EXPECT_NE(here, a);
  EXPECT_NE(here, b);
}

// An open a terminal view asked for: a failure is that view's notice, a
// document opens its tab once, after the frame that took it.
TEST_F(BareFrame, AnOpenedDocumentGoesToItsTabAndAFailureToTheView) {
  // The documents tab's item, keeping what it was told to show.
  struct Shown final : api::Item {
    std::vector<std::pair<std::string, std::string>>& shown;
    explicit Shown(std::vector<std::pair<std::string, std::string>>& s) : shown(s) {}
    ui::FocusHandle focus_handle() const override { return {}; }
    ui::Element render(api::ItemContext&) override { return ui::div(); }
    void show_file(const std::string& path, const std::string& text) override { shown.emplace_back(path, text); }
  };
  std::vector<std::pair<std::string, std::string>> shown;
  api::register_item_kind(t.app, "docs",
                          {.make = [&shown](ui::App&, const api::ItemArgs&) -> api::ItemHandle {
                             return std::make_shared<Shown>(shown);
                           },
                           .takes = api::takes_machine});
  std::optional<std::weak_ptr<api::Terminal>> view;
  with([&](Workspace& ws, Cx& cx) {
    add_term(ws, cx, {"bars"});
    ws.group.active = 0;
    ASSERT_TRUE(ws.group.tabs[0].term()->views[0].view && ws.group.tabs[0].term()->views[0].view->term);
    view = ws.group.tabs[0].term()->views[0].view->term;
  });
  ASSERT_TRUE(view);
  using Answer = varlith::core::Result<std::pair<std::string, std::string>>;
  with([&](Workspace& ws, Cx& cx) { apply_view_open_result(ws, *view, Answer(varlith::core::fail("~/a.md: no such file")), cx); });
  std::optional<std::string> notice;
  auto shown_view = varlith::terminal::view_entity(*view->lock());
  ASSERT_TRUE(shown_view);
  shown_view->update(t.app, [&](varlith::terminal::TerminalView& v, varlith::terminal::Vx&) { notice = v.notice; });
  EXPECT_EQ(notice, "not opened: ~/a.md: no such file");
  EXPECT_EQ(e->read(t.app).group.tabs.size(), 1u);

  with([&](Workspace& ws, Cx& cx) { apply_view_open_result(ws, *view, Answer(std::pair{"/tmp/a.md", "# a"}), cx); });
  t.run_until_idle();
  const Workspace& ws = e->read(t.app);
  EXPECT_FALSE(ws.pending_open);
  ASSERT_EQ(ws.group.tabs.size(), 2u);
  ASSERT_EQ(ws.group.active, 1u);
  EXPECT_EQ(ws.group.tabs[1].id, (TabId{api::ItemKey{"docs", LocalTarget{}}}));
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"/tmp/a.md", "# a"}}));
}

// ShowQr asks this machine's agent for its tunnel once the agent is ready,
// SignIn asks the identity service for a device code; both hand the answer
// to the cards that show it.
TEST_F(BareFrame, ShowQrAndSignInHandTheirAnswersOn) {
  std::mutex m;
  std::vector<std::string> asked;
  kelm::testkit::Served stand_in([&](kelm::httpd::ResponseWriter& rw, kelm::httpd::Request& r) {
    {
      std::lock_guard l(m);
      asked.push_back(r.method + " " + r.path);
    }
    rw.header().set("content-type", "application/json");
    rw.write_header(200);
    if (r.path == "/api/tunnel") rw.write(R"({"state":"up","url":"https://bars.example"})");
    else
      rw.write(R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://id.example/device",)"
               R"("verification_uri_complete":"https://id.example/device?c=1","expires_in":600,"interval":5})");
  });
  auto requests = [&] {
    std::lock_guard l(m);
    return asked;
  };
  std::optional<varlith::core::Result<varlith::core::answers::Tunnel>> tunnel;
  std::optional<varlith::core::Result<varlith::core::DeviceStart>> device;
  const model::Model& emitting = e->read(t.app).model;
  auto qr = desk_test::on_event<events::JoinQrRead>(t.app, emitting, [&](const events::JoinQrRead& r) { tunnel = r.tunnel; });
  auto signin = desk_test::on_event<events::SignInStarted>(t.app, emitting, [&](const events::SignInStarted& r) { device = r.start; });
  auto until = [&](auto done) { return desk_test::eventually(t, done, 10s); };

  w->dispatch_action(::workspace::ShowQr{});
  t.run_until_idle();
  EXPECT_TRUE(requests().empty());  // the agent is not ready yet
  with([&](Workspace& ws, Cx&) {
    LocalReady ready;
    ready.record.port = static_cast<std::uint16_t>(stand_in.server->port());
    ready.record.token = "tok";
    ws.machine.local_agent = ready;
  });
  w->dispatch_action(::workspace::ShowQr{});
  ASSERT_TRUE(until([&] { return tunnel.has_value(); }));
  ASSERT_TRUE(*tunnel) << tunnel->error().chain();
  EXPECT_EQ((*tunnel)->state, "up");
  EXPECT_EQ((*tunnel)->url, "https://bars.example");

  std::optional<desk_test::ScopedEnv> issuer;
  issuer.emplace("VARLITH_ISSUER", stand_in.url(""));
  w->dispatch_action(::workspace::SignIn{});
  bool answered = until([&] { return device.has_value(); });
  issuer.reset();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*device) << device->error().chain();
  EXPECT_EQ((*device)->user_code, "ABCD-EFGH");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/tunnel", "POST /protocol/openid-connect/auth/device"}));
}

// SignOut asks first; "Sign out" removes the sign-in record and reads the
// account again, "Cancel" leaves it.
TEST_F(BareFrame, SignOutAsksThenForgetsTheAccount) {
  fs::path auth = fs::path(std::getenv("VARLITH_HOME")) / "auth.json";
  fs::create_directories(auth.parent_path());
  std::ofstream(auth) << "{}";
  // Whatever kelm the sign-out finds runs in this private home.
  std::optional<desk_test::ScopedEnv> user_home;
  user_home.emplace("HOME", auth.parent_path().string());
  with([&](Workspace& ws, Cx&) { ws.account.signed_in_as = "ann@example.com"; });
  auto asked = [&] { return w->find("prompt-button-1") != nullptr; };
  w->dispatch_action(::workspace::SignOut{});
  t.run_until_idle();
  ASSERT_TRUE(asked());
  ASSERT_TRUE(t.click("prompt-button-1"));  // Cancel
  t.run_until_idle();
  EXPECT_FALSE(asked());
  EXPECT_TRUE(fs::exists(auth));
  w->dispatch_action(::workspace::SignOut{});
  t.run_until_idle();
  ASSERT_TRUE(t.click("prompt-button-0"));  // Sign out
  desk_test::eventually(t, [&] { return !e->read(t.app).account.signed_in_as; }, 30s);
  user_home.reset();
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_FALSE(e->read(t.app).account.signed_in_as);
}

TEST_F(BareFrame, ReopenWithNothingClosedAndEnterAfterCompose) {
  with([&](Workspace& ws, Cx& cx) { reopen_tab_request(ws, cx); });
  EXPECT_TRUE(e->read(t.app).group.tabs.empty());
  std::vector<std::string> typed;
  terminal_input() = [&](TerminalItem&, std::string s) { typed.push_back(s); };
  with([&](Workspace& ws, Cx& cx) {
    add_term(ws, cx, {"a"});
    enter_after_composed(ws, ws.group.tabs[0].term()->views[0].id, cx);
  });
  t.exec.advance(119ms);
  t.run_until_idle();
  EXPECT_TRUE(typed.empty());
  t.exec.advance(1ms);
  t.run_until_idle();
  EXPECT_EQ(typed, (std::vector<std::string>{"\r"}));
  // The view gone within the 120 ms: nothing is written.
  with([&](Workspace& ws, Cx& cx) {
    enter_after_composed(ws, ws.group.tabs[0].term()->views[0].id, cx);
    ws.group.tabs.clear();
  });
  t.exec.advance(200ms);
  t.run_until_idle();
  EXPECT_EQ(typed.size(), 1u);
  terminal_input() = nullptr;
}


// The seam's side of hosting: an item is told when its tab becomes active
// and when it stops being it, names and saves its tab when it says so, and a
// close it asks about closes that item wherever its tab has gone meanwhile;
// panels and the status bar's pieces draw in their places, a failing one
// showing why in its own.
struct Hosted final : api::Item {
  std::string name;
  std::vector<std::string>* told;
  bool ask = false;
  Hosted(std::string n, std::vector<std::string>* t, bool a) : name(std::move(n)), told(t), ask(a) {}
  ui::FocusHandle focus_handle() const override { return {}; }
  ui::Element render(api::ItemContext&) override { return ui::div().id("page-" + name); }
  std::string title() const override { return ask ? "Own \x1b[1mtitle" : ""; }
  std::optional<varlith::core::state::SavedTab> saved() const override {
    if (!ask) return std::nullopt;
    return varlith::core::state::saved_tab(varlith::core::state::tab::Graph{LocalTarget{}, "own", 7});
  }
  std::optional<api::CloseQuestion> wants_close() const override {
    if (!ask) return std::nullopt;
    return api::CloseQuestion{"Close it?", "", {"Close", "Cancel"}};
  }
  void activated(bool on) override { told->push_back(name + (on ? " on" : " off")); }
};
struct Docked final : api::Panel, api::StatusItem {
  std::vector<std::string>* told;
  bool fail;
  Docked(std::vector<std::string>* t, bool f) : told(t), fail(f) {}
  std::string_view toggle_action() const override { return "workspace::ToggleSidebar"; }
  ui::Element render(api::ItemContext&, float width) override {
    return ui::div().id(fmt::format("panel-{}", static_cast<int>(width)));
  }
  std::optional<ui::Element> render(api::ItemContext& cx) override {
    if (fail) throw std::runtime_error("no usage");
    EXPECT_NE(cx.services, nullptr);
    return ui::div().id("status-piece");
  }
  void active_item_changed(const api::ActiveItem& a) override {
    told->push_back(fmt::format("status {}{}", a.kind, a.item ? " item" : ""));
  }
};

TEST_F(BareFrame, HostedItemsAreToldAskedAndDrawnInTheirPlaces) {
  std::vector<std::string> told;
  api::register_item_kind(t.app, "shortcuts", [&](ui::App&, const api::ItemArgs&) {
    return std::make_shared<Hosted>("a", &told, false);
  });
  api::register_item_kind(t.app, "graph",
                          {.make = [&](ui::App&, const api::ItemArgs&) -> api::ItemHandle {
                             return std::make_shared<Hosted>("b", &told, true);
                           },
                           .takes = api::takes_machine | api::takes_scope});
  api::register_panel(t.app, [&](ui::App&, const api::ItemArgs&) { return std::make_shared<Docked>(&told, false); });
  for (bool fail : {false, true})
    api::register_status_item(t.app, [&told, fail](ui::App&, const api::ItemArgs&) {
      return std::make_shared<Docked>(&told, fail);
    });
  with([&](Workspace& ws, Cx& cx) {
    ws.dock.open = true;
    ws.dock.width = 300;
    host_views(ws, cx);
    open_tab_for(ws, api::ItemKey{"shortcuts"}, cx);
    open_tab_for(ws, api::ItemKey{"graph", LocalTarget{}, "s"}, cx);
  });
  EXPECT_EQ(told, (std::vector<std::string>{"a on", "status shortcuts item", "status shortcuts item", "a off", "b on",
                                            "status graph item", "status graph item"}));
  EXPECT_TRUE(w->bounds_of("panel-300"));
  EXPECT_TRUE(w->bounds_of("page-b"));
  EXPECT_TRUE(w->bounds_of("status-piece"));
  EXPECT_NE(ui::test::TestApp::dump_tree(*w).find("this could not be drawn: no usage"), std::string::npos);

  const Workspace& ws = e->read(t.app);
  EXPECT_EQ(tab_title(ws, ws.group.tabs[1], "here", t.app).title, "Own [1mtitle");
  auto saved = saved_tab_of(t.app, ws.group.tabs[1]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(varlith::core::state::saved_tab_as<varlith::core::state::tab::Graph>(*saved)->session, "own");

  // Asked about while it is the second tab; answered once it is the first.
  told.clear();
  with([&](Workspace& ws, Cx& cx) { close_tab_at(ws, 1, cx); });
  ASSERT_EQ(e->read(t.app).group.tabs.size(), 2u);
  ASSERT_TRUE(w->bounds_of("prompt-button-0"));
  with([&](Workspace& ws, Cx& cx) { move_tab_to(ws, 1, 0, cx); });
  t.click("prompt-button-0");
  t.run_until_idle();
  ASSERT_EQ(e->read(t.app).group.tabs.size(), 1u);
  EXPECT_EQ(e->read(t.app).group.tabs[0].id.key.kind, "shortcuts");
  EXPECT_NE(std::find(told.begin(), told.end(), "a on"), told.end());

  // A view opens a tab through the services from inside an update of the
  // workspace: it opens once that update is over; a name of no kind opens
  // nothing.
  with([&](Workspace& ws, Cx&) {
    ws.services->open("graph", api::ItemArgs{.scope = "s2"});
    ws.services->open("no-such-kind", {});
    EXPECT_EQ(ws.group.tabs.size(), 1u);
  });
  ASSERT_EQ(e->read(t.app).group.tabs.size(), 2u);
  EXPECT_EQ(e->read(t.app).group.tabs[1].id, (TabId{api::ItemKey{"graph", LocalTarget{}, "s2"}}));
  EXPECT_EQ(e->read(t.app).services->focused_session(), std::nullopt);
  EXPECT_EQ(e->read(t.app).services->model().agent_rows.id(), e->read(t.app).model.agent_rows.id());
}


// The menus handed to the platform, in the window: the strip's menu button
// and the command palette, each running what it shows.
TEST_F(BareFrame, MenuButtonAndPaletteRunTheMenusEntries) {
  hand_menus();
  auto ids = [&](std::string_view prefix) {
    std::vector<std::string> out;
    auto d = dump();
    for (auto& el : d["elements"])
      if (el["id"].get<std::string>().starts_with(prefix)) out.push_back(el.value("text", ""));
    return out;
  };

  // The palette: every entry, the typed words keep one, Enter runs it.
  t.key("ctrl-shift-p");
  ASSERT_TRUE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette);
  std::size_t all = frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette->commands.size();
  EXPECT_GT(all, 70u);
  EXPECT_EQ(ids("command-palette-row-").size(), 12u);  // one screen of them
  t.type("toggle sidebar");
  t.run_until_idle();
  EXPECT_EQ(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette->shown.size(), 1u);
  EXPECT_EQ(ids("command-palette-row-").size(), 1u);
  t.key("enter");
  t.run_until_idle();
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette);
  EXPECT_TRUE(e->read(t.app).dock.open);

  // Down moves the choice; Escape closes without running anything.
  std::size_t tabs = e->read(t.app).group.tabs.size();
  t.key("ctrl-shift-p");
  t.type("shortcuts");
  t.run_until_idle();
  t.key("down");
  t.key("escape");
  t.run_until_idle();
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette);
  EXPECT_EQ(e->read(t.app).group.tabs.size(), tabs);
  // Nothing typed that matches: Enter runs nothing and the palette stays.
  t.key("ctrl-shift-p");
  t.type("zzzz");
  t.run_until_idle();
  t.key("enter");
  t.run_until_idle();
  EXPECT_TRUE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette);
  EXPECT_EQ(e->read(t.app).group.tabs.size(), tabs);
  t.key("ctrl-shift-p");
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette);

  // The menu button: the eight menus, File's information line greyed out,
  // an entry clicked runs and closes the menu.
  ASSERT_TRUE(t.click("app-menu-button"));
  EXPECT_EQ(ids("app-menu-").size() > 0, true);
  std::vector<std::string> names;
  for (int i = 0; i < 8; i++) names.push_back(text_under("workspace/app-menu/app-menu-names/" + ui::element_id("app-menu", i)).value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"Varlith", "File", "Shell", "Edit", "View", "Window", "Account", "Help"}));
  ASSERT_TRUE(t.click("app-menu-1"));
  bool note_greyed = false;
  for (auto& node : w->nodes())
    if (node.element->id_.starts_with("app-menu-item-") && node.element->style.opacity < 1) {
      for (std::size_t k = 0; k < w->nodes().size(); k++)
        if (w->nodes()[k].parent == int(&node - w->nodes().data()) && w->nodes()[k].element->text == "Looking for kelm…")
          note_greyed = true;
    }
  EXPECT_TRUE(note_greyed);
  ASSERT_TRUE(t.click("app-menu-4"));  // View: Toggle Sidebar first
  EXPECT_EQ(text_under("workspace/app-menu/app-menu-items/app-menu-item-0"), "Toggle Sidebar");
  ASSERT_TRUE(t.click("app-menu-item-0"));
  t.run_until_idle();
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.app_menu.open);
  EXPECT_FALSE(e->read(t.app).dock.open);
}

// An action a view declared and registered itself, as a side tab brings
// one: its key raises it, the palette lists it after the menus' entries with
// that key beside it, and the window runs what the view registered, though
// neither the menus nor the window name its type.
TEST_F(BareFrame, AViewsOwnActionRunsFromItsKeyAndThePalette) {
  hand_menus();
  std::vector<std::string> ran;
  varlith::register_view_action(t.app, {"frame_probe::Open", "View", "Probe Page", {{"ctrl-alt-shift-y", ""}}});
  api::register_window_action(t.app, "frame_probe::Open", [&](ui::App&, api::Services& s) {
    ran.push_back(s.focused_session() ? "with a session" : "no session");
  });
  // One a menu offers already keeps the menu's line alone.
  varlith::register_view_action(t.app, {"workspace::ShowWorkerChanges", "Elsewhere", "Twice", {}});
  // Registered again, the entry replaces the first.
  varlith::register_view_action(t.app, {"frame_probe::Open", "View", "Probe Page", {{"ctrl-alt-shift-u", ""}}});
  varlith::bind_view_action_keys(t.app);
  with([](Workspace& ws, Cx& cx) { host_views(ws, cx); });

  t.key("ctrl-alt-shift-y");
  t.run_until_idle();
  EXPECT_TRUE(ran.empty()) << "the key the first registration named is not bound";
  t.key("ctrl-alt-shift-u");
  t.run_until_idle();
  EXPECT_EQ(ran, (std::vector<std::string>{"no session"}));

  t.key("ctrl-shift-p");
  auto& pal = frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette;
  ASSERT_TRUE(pal);
  const varlith::Command& last = pal->commands.back();
  EXPECT_EQ(last.menu, "View");
  EXPECT_EQ(last.label, "Probe Page");
  EXPECT_EQ(last.keys, "Ctrl+Alt+Shift+U");
  EXPECT_EQ(last.action->name(), "frame_probe::Open");
  for (auto& c : pal->commands) EXPECT_NE(c.label, "Twice");
  t.type("probe page");
  t.run_until_idle();
  ASSERT_EQ(pal->shown.size(), 1u);
  t.key("enter");
  t.run_until_idle();
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(e->read(t.app))).menus.command_palette);
  EXPECT_EQ(ran.size(), 2u);
}

// A side tab asked for again while it is open comes forward and its item
// is told, so that it can read again what it shows; a tab opened anew, or
// brought forward by a click on it, is not told.
TEST_F(BareFrame, AnOpenTabAskedForAgainIsTold) {
  struct Counted final : api::Item {
    Counted(ui::App& app, int& asked) : focus(app.focus_handle()), asked(asked) {}
    ui::FocusHandle focus_handle() const override { return focus; }
    ui::Element render(api::ItemContext&) override { return ui::div(); }
    void asked_again() override { asked++; }
    ui::FocusHandle focus;
    int& asked;
  };
  int asked = 0;
  api::register_item_kind(t.app, "probe_again",
                          {.make = [&](ui::App& a, const api::ItemArgs&) -> api::ItemHandle {
                            return std::make_shared<Counted>(a, asked);
                          }});
  auto tabs = [&] { return e->read(t.app).group.tabs.size(); };
  with([](Workspace& ws, Cx& cx) { open_tab(ws, "probe_again", {}, cx); });
  EXPECT_EQ(asked, 0);
  api::register_item_kind(t.app, "probe_other", {.make = [](ui::App& a, const api::ItemArgs&) -> api::ItemHandle {
                            return api::make_item(a.focus_handle(), [](ui::AppWindow&) { return ui::div(); });
                          }});
  with([](Workspace& ws, Cx& cx) { open_tab(ws, "probe_other", {}, cx); });
  with([](Workspace& ws, Cx& cx) { activate_tab_at(ws, 0, cx); });
  with([](Workspace& ws, Cx& cx) { activate_tab_at(ws, 1, cx); });
  EXPECT_EQ(asked, 0);
  with([](Workspace& ws, Cx& cx) { open_tab(ws, "probe_again", {}, cx); });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tabs(), 2u);
  EXPECT_EQ(e->read(t.app).group.active, std::optional<std::size_t>(0));
}

}  // namespace
