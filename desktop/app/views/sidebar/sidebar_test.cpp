// The sidebar's own rules: the role text as it is saved, the role field's
// ways out, where a worker's role is set, the session row's width budget,
// the role pill's tooltip and the menus' box.
#include <gtest/gtest.h>

#include "desktop/app/testkit/services.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/sidebar/role_field.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/core/json/reader.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace sapi = varlith::workspace::api;

// Joins whole copies of the bytes, so repeating a multi-byte character n times gives n scalar
// values, not n bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(SidebarRoleText, TrimmedOfUnicodeSpaceAndCutAt120ScalarValues) {
  // The mixed text is 43 times 3 values plus one, 130 in all, and 120 values are exactly 40
  // repeats. Each repeat takes 6 bytes, so a cut by bytes would keep only 20. In the next case
  // byte 120 falls inside the first é, which must still come through whole.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii under the limit", "  lead the tests \t", "lead the tests"},
      {"wide spaces trimmed", "\u3000\u00a0role\u2003", "role"},
      {"130 mixed cut at 120 values", repeat("é✓x", 43) + "a", repeat("é✓x", 40)},
      {"a cut never splits a sequence", repeat("a", 119) + "éé", repeat("a", 119) + "é"},
      {"blank gives empty", " \u2028 ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(cut_role_text(c.in), c.want) << c.name;
}

TEST(SidebarRoleText, BriefLines) {
  // The brief is trimmed and put under its heading, with the last argument as the closing line.
  EXPECT_EQ(agent_role_brief_text("tests", " do it \n", "answered", "cap"), "Role: tests\nBrief:\ndo it\ncap");
  // While the state is "asked" the brief is held back altogether, even though there is text for
  // it.
  EXPECT_EQ(agent_role_brief_text("", "do it", "asked", ""), "");
  // A blank brief drops its heading as well, leaving only the closing line.
  EXPECT_EQ(agent_role_brief_text("", "  ", "answered", "cap"), "cap");
}

// A host of one update that writes down what the field asked of it.
struct Told {
  // Kept apart from the host because each request gets a new NoteHost; the lines have to outlast
  // it to be compared.
  std::vector<std::string> lines;
};
struct NoteHost final : Host {
  ui::App& a;
  Told& asked;
  desk_test::HookedServices services_;
  NoteHost(ui::App& app, Told& x) : a(app), asked(x), services_(app) {}
  ui::App& app() override { return a; }
  sapi::Services& services() override { return services_; }
  // Nothing the role field does may need the agent tree; a path that asked for it would end the
  // whole test run.
  AgentTree agent_tree() override { std::abort(); }
  bool terminal_tab_active() override { return false; }
  void open_beside(const SavedTarget&, const std::string&, std::optional<std::int64_t>) override {}
  void rename_window(const SavedTarget&, const std::string&, std::int64_t, const std::string&) override {}
  void focus_session(const SavedTarget&, const std::string&) override {}
  void folds_changed() override {}
  void let_worker_go(const SavedTarget&, const AgentPane&, std::string, std::string) override {}
  void retry_local_agent() override {}
  void new_session(const SavedTarget&) override {}
  void close_session(const SavedTarget&, const std::string&) override {}
  // Notes the address and the role with a space between, so saving an empty role leaves "%2 " with
  // its trailing space. The other arguments are not checked.
  void set_role(const SavedTarget&, std::string address, std::string, std::string role) override {
    asked.lines.push_back(address + " " + role);
  }
  // Goes into the same list as the saves, which lets the tests check that focus is given back
  // before the role is set or the note shown again.
  void return_focus() override { asked.lines.push_back("focus back"); }
  void reshow_note() override { asked.lines.push_back("note again"); }
};

// Runs what the field asks on a NoteHost of its own each time.
HostRunner note_host(Told& asked) {
  // Holds the list by reference, so the Told must live as long as the runner and any field opened
  // with it.
  return [&asked](ui::App& app, const std::function<void(Host&)>& fn) {
    NoteHost h(app, asked);
    fn(h);
  };
}

TEST(SidebarRoleField, EnterSavesOnlyAChangedTextAndEscapeSkips) {
  ui::test::TestApp t;
  auto menus = t.app.create<Menus>();
  Told asked;
  HostRunner run = note_host(asked);
  auto open = [&](std::string current) {
    menus.update(t.app, [&](Menus& m, MenusCx& cx) {
      open_role_field(m, RoleAddress{LocalTarget{}, "%2"}, "helper", current, run, nullptr, cx);
    });
  };
  // Given no text, presses Enter on what the field opened with; given one, replaces the text
  // first.
  auto enter = [&](std::optional<std::string> typed) {
    // A handle of its own, since Enter closes the field and takes role_field away while the input
    // is still being updated.
    auto input = menus.read(t.app).role_field->input;
    input.update(t.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) {
      if (typed) in.set_text(*typed, c);
      c.emit(kit::input_event::Enter{});
    });
    // Lets the work that Enter set off finish before the lines are compared.
    t.exec.run_until_idle();
  };
  open(" tests ");
  enter(std::nullopt);  // unchanged, its spaces aside
  EXPECT_EQ(asked.lines, (std::vector<std::string>{"focus back", "note again"}));
  EXPECT_FALSE(menus.read(t.app).role_field);
  asked.lines.clear();
  open("tests");
  // The typed text passes through the same cut as cut_role_text: 130 marks go in and 120 are
  // saved.
  enter(repeat("✓", 130));
  EXPECT_EQ(asked.lines, (std::vector<std::string>{"focus back", "%2 " + repeat("✓", 120)}));
  asked.lines.clear();
  open("tests");
  enter("");  // an empty role is a change too
  EXPECT_EQ(asked.lines, (std::vector<std::string>{"focus back", "%2 "}));
  // A second field replaces the first; closing one that is gone asks nothing.
  asked.lines.clear();
  open("a");
  open("b");
  EXPECT_EQ(menus.read(t.app).role_field->opening, "b");
  // The first call closes the field without a change, which gives the one pair of lines. The
  // second finds no field, so its "x" is not saved. Replacing "a" with "b" added no lines either.
  menus.update(t.app, [](Menus& m, MenusCx& cx) {
    set_agent_role(m, std::nullopt, cx);
    set_agent_role(m, std::string("x"), cx);
  });
  EXPECT_EQ(asked.lines, (std::vector<std::string>{"focus back", "note again"}));
}

// The field is the input's own box, with no frame drawn around it or
// across it: the input is as tall as its text.
TEST(SidebarRoleField, TheFieldIsTheInputsOwnBox) {
  ui::test::TestApp t;
  auto menus = t.app.create<Menus>();
  Told asked;
  HostRunner run = note_host(asked);
  menus.update(t.app, [&](Menus& m, MenusCx& cx) {
    open_role_field(m, RoleAddress{LocalTarget{}, "%2"}, "helper", "tests", run, nullptr, cx);
  });
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        return ui::div().flex_col().w(ui::px(280)).child(
            render_role_field(*menus.read(t.app).role_field, menus.downgrade(), "side-role-field", palette(win.app()), win));
      },
      {400, 200});
  auto input = w.bounds_of("side-role-input"), field = w.bounds_of("side-role-field");
  // Stops the test here if either box was not drawn, as both are dereferenced below.
  ASSERT_TRUE(input && field);
  // Collects the boxes that meet the input's; a border or wrapper drawn around it would show up as
  // a second one.
  std::vector<ui::Rect> boxes = ui::test::TestApp::boxes_meeting(w, "side-role-input");
  ASSERT_EQ(boxes.size(), 1u) << "a frame drawn around the input, or across it";
  EXPECT_FLOAT_EQ(boxes[0].h, input->h);
  EXPECT_FLOAT_EQ(boxes[0].w, field->w) << "as wide as the field";
  EXPECT_FLOAT_EQ(field->h, input->h) << "the field holds the whole input";
}

TEST(SidebarRoleField, AWorkerWhoseCoordinatorRunsElsewhereIsSetThere) {
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  varlith::core::machines::Machine studio;
  studio.slug = "studio", studio.name = "Studio";
  machines.account_machines = {studio};
  AgentTree tree{rows, sessions, machines, graphs, "here", "This machine", nullptr};
  AgentPane worker;
  worker.id = "%4";
  // A slug before the slash places the coordinator on that machine; a bare pane id means the
  // worker's own.
  worker.orch = varlith::core::agents::PaneOrch{.role = "worker", .parent = "studio/%1"};
  // The role is set on the coordinator's machine, where a bare %4 would not tell whose pane it is,
  // so the worker's address gains this machine's slug. The name Studio comes from the account's
  // machines.
  EXPECT_EQ(role_address_of(tree, LocalTarget{}, worker), (RoleAddress{RemoteTarget{"studio", "Studio"}, "here/%4"}));
  worker.orch->parent = "%1";
  EXPECT_EQ(role_address_of(tree, LocalTarget{}, worker), (RoleAddress{LocalTarget{}, "%4"}));
  EXPECT_EQ(coordinator_key(tree, LocalTarget{}, worker), (CoordinatorKey{LocalTarget{}, "%1"}));
  worker.orch->parent = "studio/%1";
  // Unlike the role's address, the key keeps the worker's machine and the parent as written; it
  // does not turn into a studio target.
  EXPECT_EQ(coordinator_key(tree, LocalTarget{}, worker), (CoordinatorKey{LocalTarget{}, "studio/%1"}));
  // With this machine's own slug unknown, a coordinator elsewhere gives no key.
  tree.local_slug.clear();
  EXPECT_FALSE(coordinator_key(tree, LocalTarget{}, worker));
}

// No record fills what is known of a worker's coordinator: its role may be
// set exactly when the coordinator's machine takes roles.
TEST(SidebarRoleField, AWorkersRoleIsEditableWhenItsCoordinatorsMachineTakesRoles) {
  ui::test::TestApp t;
  model::Model m = model::make_model(t.app);
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  varlith::core::machines::Machine studio;
  studio.slug = "studio", studio.name = "Studio";
  machines.account_machines = {studio};
  AgentTree tree{rows, sessions, machines, graphs, "here", "This machine", nullptr};
  Menus menus;
  SidebarFrame f{tree, m, {}, std::nullopt, false, std::nullopt, 300, std::nullopt, nullptr, nullptr, {}, menus, {}};
  AgentPane worker;
  worker.id = "%4";
  worker.orch = varlith::core::agents::PaneOrch{.role = "worker", .parent = "%1"};
  // Where here and there differ, reading the wrong machine's number would flip the answer. The
  // "not ready" case has both at 1, so readiness alone decides it, and the fourth shows that the
  // local agent's readiness does not matter for a coordinator elsewhere.
  struct Case {
    const char* name;
    std::string parent;
    bool ready;
    std::uint32_t here, there;
    bool want;
  } cases[] = {
      {"here, ready, taking roles", "%1", true, 1, 0, true},
      {"here, not taking roles", "%1", true, 0, 1, false},
      {"here, not ready", "%1", false, 1, 1, false},
      {"elsewhere, that machine takes roles", "studio/%1", false, 0, 1, true},
      {"elsewhere, that machine does not", "studio/%1", true, 1, 0, false},
  };
  for (auto& c : cases) {
    worker.orch->parent = c.parent;
    f.local.kind = c.ready ? LocalAgentView::Kind::ready : LocalAgentView::Kind::waiting;
    f.local.chat_subagents = c.here;
    // Written after the tree was built over machines, so the tree has to see the change. The key
    // must carry the same slug and name as the account's entry.
    machines.machines[RemoteTarget{"studio", "Studio"}].chatSubagents = c.there;
    EXPECT_EQ(worker_role_editable(f, LocalTarget{}, worker), c.want) << c.name;
  }
}

TEST(SidebarSessionRow, TheNameKeeps48PxOrTheButtonsGoOver) {
  // The same badges fail at 200 and fit at 440, while no badges fit at 200: it is the room the
  // badges take that pushes the name under its minimum.
  SessionBadges many{true, 12, 3, {{"claude", "", 10}, {"codex", "", 2}}, true};
  EXPECT_FALSE(session_label_fits(200, 16 / 0.875f, many));
  EXPECT_TRUE(session_label_fits(440, 16 / 0.875f, many));
  EXPECT_TRUE(session_label_fits(200, 16 / 0.875f, SessionBadges{}));
}

TEST(SidebarPopupMenus, AtLeast180WideAndALongLabelWidensIt) {
  ui::test::TestApp t;
  Palette p;
  // Aligned to the start so each menu keeps its own width; stretched to the column, the short one
  // would grow with the long one and the 180 check would mean nothing.
  ui::AppWindow& w = t.open([&](ui::AppWindow&) {
    return ui::div()
        .flex_col()
        .items(ui::Align::start)
        .child(popup_menu("short", p).child(menu_item("a", "A", p.text, p)))
        .child(popup_menu("long", p).child(menu_item_owned("b", repeat("long label ", 30), p.text, p)))
        .child(popup_menu("caption", p).child(menu_caption("c", p.text)));
  });
  EXPECT_FLOAT_EQ(w.bounds_of("short")->w, 180);
  EXPECT_GT(w.bounds_of("long")->w, 180);
  // Checked along with the upper bound, because an item that was not laid out, with height 0,
  // would pass as "one line" too.
  EXPECT_GT(w.bounds_of("b")->h, 0);
  EXPECT_LT(w.bounds_of("b")->h, 40);  // one line, never wrapped
}

TEST(SidebarAccount, TheBadgeAndTheRowsLines) {
  using P = AccountFooter::Profile;
  // The badge takes the first letter of the name, else of the profile's e-mail, else "?", and does
  // not fall back to the signed-in address. The first line does fall back to it when the name is
  // empty. The second is the profile's e-mail even if empty, and the signed-in address only when
  // there is no profile.
  struct Case {
    const char* name;
    std::optional<P> profile;
    std::string badge, line1, line2;
  } cases[] = {
      {"no profile", std::nullopt, "?", "ann@example.com", "ann@example.com"},
      {"a name", P{"ann b", "ann@example.com"}, "A", "ann b", "ann@example.com"},
      {"no name: the e-mail's first", P{"", "émile@example.com"}, "É", "ann@example.com", "émile@example.com"},
      {"upper-cased to two", P{"ßara", ""}, "SS", "ßara", ""},
      {"nothing to take", P{"", ""}, "?", "ann@example.com", ""},
  };
  for (auto& c : cases) {
    AccountFooter a;
    a.signed_in_as = "ann@example.com";
    a.profile = c.profile;
    EXPECT_EQ(account_badge(c.profile), c.badge) << c.name;
    EXPECT_EQ(account_lines(a), std::make_pair(c.line1, c.line2)) << c.name;
  }
}

TEST(SidebarMachineOs, FromTheVersionElseTheAccountElseLinuxHere) {
  namespace kc = varlith::core;
  // Builds the os value through the JSON reader, with the family fixed, so the cases below can be
  // told apart by id alone.
  auto os = [](std::string id) {
    kc::json::Value v;
    std::string text = "{\"family\":\"linux\",\"id\":\"" + id + "\"}";
    kc::json::Reader r(text);
    EXPECT_TRUE(kc::json::read_value(r, v).has_value());
    return v;
  };
  model::Machines m;
  SavedTarget here = LocalTarget{}, box = RemoteTarget{"box", "Box"}, far = RemoteTarget{"far", "Far"};
  // With no record at all, this machine is still taken for linux, while a remote one stays
  // unknown.
  EXPECT_EQ(model::machine_os_of(m, here, "")->family, "linux");
  EXPECT_FALSE(model::machine_os_of(m, far, ""));
  kc::machines::Machine entry;
  entry.slug = "box";
  entry.os = os("debian");
  m.account_machines.push_back(entry);
  entry.slug = "mine";
  entry.os = os("fedora");
  m.account_machines.push_back(entry);
  EXPECT_EQ(model::machine_os_of(m, box, "")->id, "debian");
  // This machine has no slug in its target, so its account entry is found by the slug passed in.
  EXPECT_EQ(model::machine_os_of(m, here, "mine")->id, "fedora");
  kc::version::Version v;
  v.os = os("arch");
  // The account still says debian for this machine; the version it reported itself wins over that.
  m.machines[box] = v;
  EXPECT_EQ(model::machine_os_of(m, box, "")->id, "arch");
}

// Offered while nothing is installed and it was never dismissed; once the
// install starts from the card it follows the install whatever was dismissed.
TEST(SidebarAccount, TheSkillsCardsStates) {
  namespace st = varlith::core::state;
  ui::test::TestApp t;
  // Reads the global and the settings anew at each call. Edits to s below count only once
  // set_global has stored them.
  auto state = [&] { return skills_card_state(t.app, false); };
  EXPECT_FALSE(state());  // not asked yet
  Skills s;
  s.status = st::PluginStatus{};
  t.app.set_global<Skills>(s);
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->kind, SkillsCard::Kind::offer);
  EXPECT_FALSE(skills_card_state(t.app, true));  // a second window
  // One part being present is enough to withdraw the offer, though the other two are not there.
  s.status = st::PluginStatus{st::Presence::Present, st::Presence::Absent, st::ClaudePlugin::NotFound};
  t.app.set_global<Skills>(s);
  EXPECT_FALSE(state());
  s.from_card = true;
  s.action = varlith::core::SkillsAction::Install;
  t.app.set_global<Skills>(s);
  // Dismissed in the middle of an install begun from the card, and left so for the rest of the
  // test; the progress and the message must show all the same.
  update_settings(t.app, [](Settings& x) { x.skillsCardDismissed = true; });
  EXPECT_EQ(state()->kind, SkillsCard::Kind::installing);
  // The action is over but its outcome remains, so the card turns from installing to the message.
  s.action.reset();
  s.outcome = SkillsOutcome{"kelm plugin install failed", false};
  t.app.set_global<Skills>(s);
  EXPECT_EQ(state()->kind, SkillsCard::Kind::message);
  EXPECT_EQ(state()->message, "kelm plugin install failed");
  // The status is blank again, as when the card was offered, so only the dismissal keeps the offer
  // away. The outcome is still held but no longer shows, as the card is not following an install.
  s.from_card = false;
  s.status = st::PluginStatus{};
  t.app.set_global<Skills>(s);
  EXPECT_FALSE(state());  // dismissed for good
}

}  // namespace
