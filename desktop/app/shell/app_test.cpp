// Actions, keys, menus, assets, helpers and the vault list of the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <source_location>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/core/files.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "kelm/testkit/testkit.hpp"

namespace varlith {
namespace {

using kelm::testkit::TempHome;
namespace st = varlith::core::state;

// A missing file reads as empty text, so where the difference matters the tests ask fs::exists as
// well.
std::string read_all(const fs::path& p) { return varlith::core::read_file(p).value_or(""); }

// The order of the members matters: the temporary home is set up before the platform and the app
// and removed after them, so nothing of theirs outlives it.
class Shell : public ::testing::Test {
 protected:
  TempHome home{"desk-app"};
  ui::HeadlessPlatform platform;
  ui::App app{platform};
  // Apart from the constructor, so that a test can first put files into the home for the start to
  // read.
  void start() { start_app(app); }
};

TEST_F(Shell, ActionsAreRegisteredOnceAndBuildByTheirRules) {
  start();
  size_t ours = 0;
  for (auto name : app.actions().names())
    for (std::string_view ns : {"workspace::", "app::", "terminal::", "vault_view::", "docs::", "graph::", "compose::"})
      if (name.starts_with(ns)) ours++;
  // Pins the number of registered actions: adding or removing one in these namespaces has to
  // change it. No prefix begins another, so an action is counted once.
  EXPECT_EQ(ours, 116u);
  // An action without fields takes whatever valid JSON it is given: null, an unknown key and a
  // bare string all build the same PaneRight.
  for (const char* json : {"null", "{}", "{\"a\":1}", "\"x\""}) {
    auto a = app.actions().build("workspace::PaneRight", json);
    ASSERT_TRUE(a) << json;
    EXPECT_TRUE((*a)->equals(*workspace::PaneRight::boxed()));
    EXPECT_FALSE((*a)->equals(*workspace::PaneLeft::boxed()));
  }
  // Actions that carry a path or a key are made in code alone. JSON is refused even with a
  // plausible field, and the error names the action.
  for (const char* name : {"workspace::OpenVaultAt", "workspace::RevealMachine", "vault_view::ForgetVault"}) {
    auto a = app.actions().build(name, "{\"key\":\"local\"}");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), std::string(name) + " cannot be built from JSON");
  }
  // A clone keeps both type and key, and keys compare by exact case.
  auto copy = ui::box_action<workspace::RevealMachine>("local")->boxed_clone();
  EXPECT_EQ(copy->name(), "workspace::RevealMachine");
  EXPECT_TRUE(copy->equals(workspace::RevealMachine("local")));
  EXPECT_FALSE(copy->equals(workspace::RevealMachine("Local")));
}

// A doubled slash, a trailing slash and an inner dot make no difference, while a leading slash or
// a leading dot does. Two dots stay a component of their own, for with a symbolic link in the
// path, folding them could name another folder.
TEST(Actions, PathsCompareByComponents) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  const Case cases[] = {
      {"/home/u/notes", "/home/u/notes/", true},  {"/home/u//notes", "/home/u/notes", true},
      {"/home/u/./notes", "/home/u/notes", true}, {"/home/u/notes", "home/u/notes", false},
      {"/home/u/../u/notes", "/home/u/notes", false}, {"./notes", "notes", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(workspace::OpenVaultAt(c.a).equals(workspace::OpenVaultAt(c.b)), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(vault_view::ForgetVault("/n").equals(vault_view::ForgetVault("/n/")));
  // Actions of two types are never equal, though they hold the same path.
  EXPECT_FALSE(vault_view::ForgetVault("/n").equals(workspace::OpenVaultAt("/n")));
}

// The inner context wins: ctrl-shift-n makes a note under Vault, but under Terminal, which binds
// nothing to it, falls back to the Workspace's new session. Ctrl-c has to stay unbound in a
// terminal, where it is the interrupt key.
TEST_F(Shell, KeysResolveByContext) {
  start();
  // The application's 91 after the component library's own.
  EXPECT_EQ(app.keymap().bindings().size(), 91u + kit::bindings().size());
  struct Case {
    std::vector<std::string> contexts;
    const char* stroke;
    const char* want;  // nullptr: nothing bound
  };
  const Case cases[] = {
      {{"Workspace", "Terminal"}, "tab", "terminal::SendTab"},
      {{"Workspace", "Terminal"}, "shift-tab", "terminal::SendBackTab"},
      {{"Workspace", "Terminal"}, "ctrl-shift-v", "terminal::Paste"},
      {{"Workspace", "Terminal"}, "ctrl-c", nullptr},
      {{"Workspace", "Terminal"}, "ctrl-shift-n", "workspace::NewSession"},
      {{"Workspace", "Vault"}, "ctrl-shift-n", "vault_view::NewNote"},
      {{"Workspace", "Vault"}, "ctrl-shift-s", "vault_view::SaveNow"},
      {{"Workspace"}, "ctrl-shift-s", "workspace::SaveProject"},
      {{"Workspace"}, "alt-9", "workspace::Goto9"},
      {{"Workspace"}, "alt-0", nullptr},
      {{"Workspace", "Docs"}, "ctrl-alt-\\", "docs::DocSplitRight"},
      {{"Workspace", "Docs"}, "ctrl-a", "markdown::SelectAll"},
      {{"Workspace", "Docs", "Markdown"}, "ctrl-a", "markdown::SelectAll"},
      {{"Workspace", "Docs", "Input"}, "ctrl-a", "input::SelectAll"},
      {{"Workspace"}, "ctrl-alt-\\", "workspace::SplitViewRight"},
      {{"Workspace", "Graph"}, "ctrl-=", "graph::ZoomIn"},
      {{"Workspace", "Vault"}, "f11", "workspace::FullScreen"},
      {{"Workspace"}, "ctrl-shift-/", "workspace::OpenShortcuts"},
      {{"Workspace", "Terminal"}, "ctrl-shift-p", "command_palette::Toggle"},
      {{"Workspace", "Vault"}, "ctrl-shift-p", "command_palette::Toggle"},
      {{"Workspace", "Compose", "Input"}, "ctrl-enter", "compose::ComposeSend"},
      {{"Workspace", "Compose", "Input"}, "ctrl-v", "compose::ComposePaste"},
      {{"Workspace", "Compose", "Input"}, "escape", "compose::ComposeCancel"},
      {{"Workspace", "Switcher", "Input"}, "down", "vault_view::PickDown"},
      {{"Workspace", "Title", "Input"}, "escape", "vault_view::Dismiss"},
      {{"Workspace", "DocBlock", "Input"}, "escape", "docs::CommitBlock"},
      {{"Workspace", "Vault", "Input"}, "shift-enter", "input::Enter"},
  };
  for (auto& c : cases) {
    // The keymap is given one stack for each level, outermost first: Workspace and Vault become
    // {Workspace} and {Workspace, Vault}.
    std::vector<std::vector<std::string>> stacks;
    std::vector<std::string> stack;
    for (auto& ctx : c.contexts) {
      stack.push_back(ctx);
      stacks.push_back(stack);
    }
    auto stroke = ui::Keystroke::parse(c.stroke);
    ASSERT_TRUE(stroke) << c.stroke;
    auto* b = app.keymap().match(*stroke, stacks);
    // Both sides are turned into text first, since a std::string must not be compared with a null
    // pointer; the word null then stands for no binding.
    EXPECT_EQ(b ? std::string(b->action->name()) : "null", c.want ? c.want : "null") << c.stroke;
  }
}

TEST_F(Shell, QuitAndForgetVaultAreApplicationWide) {
  start();
  fs::path a = fs::path(home.path) / "a", b = fs::path(home.path) / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  set_vault_list({a, b}, app);
  // The file holds one path a line, with no line break after the last.
  EXPECT_EQ(read_all(vault_list_path()), a.string() + "\n" + b.string());
  // The slash added here still finds the entry, as paths compare by their components.
  EXPECT_TRUE(app.dispatch_global_action(vault_view::ForgetVault(a.string() + "/")));
  EXPECT_EQ(vault_list(app), std::vector<fs::path>{b});
  EXPECT_EQ(read_all(vault_list_path()), b.string());
  // Nothing in the list: nothing written.
  fs::remove(vault_list_path());
  forget_vault("/nowhere", app);
  EXPECT_FALSE(fs::exists(vault_list_path()));
  // No application-wide listener takes VaultNote, so the dispatch reports false; Quit has one, and
  // it shows in quitting().
  EXPECT_FALSE(app.dispatch_global_action(app::VaultNote()));
  EXPECT_FALSE(app.quitting());
  EXPECT_TRUE(app.dispatch_global_action(app::Quit()));
  EXPECT_TRUE(app.quitting());
}

TEST_F(Shell, VaultListLoadsOnlyOtherExistingFolders) {
  fs::path kept = fs::path(home.path) / "kept", file = fs::path(home.path) / "file";
  fs::create_directories(kept);
  // Created so that its entry is dropped for being this machine's own vault and not merely for
  // being missing.
  fs::create_directories(machine_vault_dir());
  std::ofstream(file) << "x";
  fs::create_directories(vault_list_path().parent_path());
  // Blank lines, a missing folder, a plain file and the machine's own vault with a slash added:
  // only the kept folder may survive. As entries are dropped, the start also writes the shortened
  // list back.
  std::ofstream(vault_list_path()) << "\n" << kept.string() << "\n\n/missing/folder\n" << file.string() << "\n"
                                   << machine_vault_dir().string() << "/\n";
  start();
  EXPECT_EQ(vault_list(app), std::vector<fs::path>{kept});
  EXPECT_EQ(read_all(vault_list_path()), kept.string());
}

TEST_F(Shell, VaultListDropsTheCrOfCrLfAndRecordsTheNewestFirst) {
  fs::path a = fs::path(home.path) / "a", b = fs::path(home.path) / "b", c = fs::path(home.path) / "c";
  for (auto& p : {a, b, c}) fs::create_directories(p);
  // A CR just before the LF goes with the line break, and empty lines are skipped.
  EXPECT_EQ(vault_list_lines(a.string() + "\r\n" + b.string() + "\n\n" + c.string()), (std::vector<fs::path>{a, b, c}));
  // A CR not before a LF is the path's own.
  EXPECT_EQ(vault_list_lines("x\r"), std::vector<fs::path>{"x\r"});
  fs::create_directories(vault_list_path().parent_path());
  // Mixed line ends and a blank line are kept on purpose: a rewrite would even them out, so the
  // unchanged text below shows that none took place.
  std::ofstream(vault_list_path()) << a.string() << "\r\n" << b.string() << "\n\n" << c.string();
  start();
  EXPECT_EQ(vault_list(app), (std::vector<fs::path>{a, b, c}));
  EXPECT_EQ(read_all(vault_list_path()), a.string() + "\r\n" + b.string() + "\n\n" + c.string()) << "nothing dropped, nothing written";

  std::vector<fs::path> opened;
  // Eleven folders are recorded on top of the three already listed, one more than the list holds.
  for (int i = 0; i < 11; i++) {
    opened.push_back(fs::path(home.path) / ("v" + std::to_string(i)));
    fs::create_directories(opened.back());
    record_vault(opened.back(), app);
  }
  std::string want;
  // The newest ten remain, v10 down to v1; v0 and the older a, b and c have fallen off the end.
  for (int i = 10; i >= 1; i--) want += (want.empty() ? "" : "\n") + opened[size_t(i)].string();
  EXPECT_EQ(read_all(vault_list_path()), want);
  // Recording a known folder moves it to the front in its new spelling, with the slash, and adds
  // no second entry.
  record_vault(opened[8].string() + "/", app);
  EXPECT_EQ(vault_list(app).front(), opened[8].string() + "/");
  EXPECT_EQ(vault_list(app).size(), 10u) << "the same folder is one entry";
  // With one path a line, this one would be read back as two, so it is turned away and the file
  // stays as it was.
  fs::path broken = fs::path(home.path) / "two\nlines";
  fs::create_directories(broken);
  std::string before = read_all(vault_list_path());
  record_vault(broken, app);
  EXPECT_EQ(read_all(vault_list_path()), before) << "a path with a line break is not recorded";
}

// The plain signed-in state, with this machine and no others; the tests change a field or two of
// it.
MenuAccount signed_in() {
  MenuAccount a;
  a.account = MenuAccountIdentity{"Ada", "ada@example.com"};
  a.this_machine = MenuMachine{"local", "box", std::nullopt};
  return a;
}

// The labels of a menu's entries, "---" for separators, "[name]" for submenus.
std::vector<std::string> labels(const std::vector<ui::MenuItem>& items) {
  std::vector<std::string> out;
  for (auto& m : items)
    out.push_back(m.kind == ui::MenuItem::Kind::separator ? "---"
                  : m.kind == ui::MenuItem::Kind::submenu ? "[" + m.label + "]"
                                                          : m.label);
  return out;
}
// Throws when the menu is absent, so the test fails there instead of reading nothing. The result
// refers into menus and lives no longer than it.
const ui::Menu& menu(const std::vector<ui::Menu>& menus, std::string_view name) {
  for (auto& m : menus)
    if (m.name == name) return m;
  throw std::runtime_error("no menu");
}
// The first submenu of Account is taken for the list of machines; without a submenu the result is
// empty.
std::vector<std::string> machines(const std::vector<ui::Menu>& menus) {
  for (auto& m : menu(menus, "Account").items)
    if (m.kind == ui::MenuItem::Kind::submenu) return labels(m.items);
  return {};
}

TEST(Menus, AccountStates) {
  using V = std::vector<std::string>;
  MenuAccount out;
  out.this_machine = MenuMachine{"local", "box", std::nullopt};
  // Signed out, the submenu still names this machine, with a line asking for a sign-in where the
  // others would be.
  auto m = build_menus(std::nullopt, out, {});
  EXPECT_EQ(labels(menu(m, "Account").items), (V{"Sign In…", "---", "[Machines]", "---", "Settings…", "Check for Updates…"}));
  EXPECT_EQ(machines(m), (V{"box", "---", "Sign in to see your other machines."}));

  MenuAccount signing = signed_in();
  // A sign-in under way takes the top line even though an account is set, and the Sign Out entry
  // at the end is gone.
  signing.sign_in_code = "ABCD-EFGH";
  m = build_menus(std::nullopt, signing, {});
  EXPECT_EQ(labels(menu(m, "Account").items).front(), "Approve ABCD-EFGH in your browser");
  EXPECT_EQ(labels(menu(m, "Account").items).back(), "Check for Updates…");

  m = build_menus(std::nullopt, signed_in(), {});
  EXPECT_EQ(labels(menu(m, "Account").items), (V{"Ada (ada@example.com)", "---", "[Machines]", "---", "Settings…",
                                                 "Check for Updates…", "---", "Sign Out…"}));
  EXPECT_EQ(machines(m), (V{"box", "---", "Other Machines", "No other machines on this account. Run `kelm login` on one."}));

  MenuAccount offline = signed_in();
  offline.offline = true;
  // Offline, the known machines stay listed below a line that says so. The system follows the name
  // after a dash where it is known, and is left out where it is not.
  offline.machines = {{"m1", "one", "linux"}, {"m2", "two", std::nullopt}};
  m = build_menus(std::nullopt, offline, {});
  EXPECT_EQ(machines(m), (V{"box", "---", "Other Machines", "No connection. These come back when it does.", "one — linux", "two"}));
  EXPECT_EQ(account_descriptor(offline), "signed in; here: box; others: [one — linux, two]; offline");

  MenuAccount noted = signed_in();
  // A note takes the place of the text about having no other machines.
  noted.note = "sync is late";
  // With an empty name the address stands alone, without brackets.
  noted.account = MenuAccountIdentity{"", "ada@example.com"};
  m = build_menus(std::nullopt, noted, {});
  EXPECT_EQ(machines(m), (V{"box", "---", "Other Machines", "---", "sync is late"}));
  EXPECT_EQ(labels(menu(m, "Account").items).front(), "ada@example.com");
  EXPECT_EQ(account_descriptor(MenuAccount{}), "signed out; here: -; others: []");
}

TEST(Menus, FileMenuFollowsProjectsAndVaults) {
  using V = std::vector<std::string>;
  // The project note becomes a line of its own in File, between separators, and goes away when
  // there is none. Without vaults the two vault submenus are left out.
  auto m = build_menus("Looking for kelm…", MenuAccount{}, {});
  EXPECT_EQ(labels(menu(m, "File").items), (V{"Open Project…", "---", "Save Project…", "Archive Project…", "---",
                                              "Looking for kelm…", "---", "Open Vault…"}));
  m = build_menus(std::nullopt, MenuAccount{}, {"/home/u/notes", "/"});
  const auto& file = menu(m, "File").items;
  EXPECT_EQ(labels(file), (V{"Open Project…", "---", "Save Project…", "Archive Project…", "---", "Open Vault…",
                             "[Open Recent Vault]", "[Remove Vault from List]"}));
  // The label is the last part of the path. The root has no such part and is shown as it is.
  EXPECT_EQ(labels(file[6].items), (V{"notes", "/"}));
  EXPECT_EQ(labels(file[7].items), (V{"The folder and its notes stay on disk", "---", "notes", "/"}));
  // The entry shows only the folder's name, but its action carries the whole path.
  EXPECT_TRUE(file[6].items[0].action->equals(workspace::OpenVaultAt("/home/u/notes")));
  // View holds "Worker's Changes" beside "Changes in This Pane".
  size_t counts[] = {14, 8, 18, 2, 16, 19, 6, 3};
  // Only the top level is counted, separators included and a submenu as one: File's 8 are the
  // labels listed above.
  for (size_t i = 0; i < m.size(); i++) EXPECT_EQ(m[i].items.size(), counts[i]) << m[i].name;
  EXPECT_EQ(menu(m, "Edit").items[0].role, ui::MenuRole::copy);
}

TEST_F(Shell, ProjectFilesCheckRebuildsMenusOnChangeOnly) {
  start();
  EXPECT_EQ(project_files_note(app), "Looking for kelm…");
  load_project_files(app, varlith::core::fail("kelm was not found on this machine"));
  EXPECT_EQ(project_files_note(app), "kelm was not found on this machine");
  // Kept to tell a rebuild from none: the same answer twice must leave the platform's menus alone,
  // a different note must replace them.
  auto before = platform.menus();
  load_project_files(app, varlith::core::fail("kelm was not found on this machine"));
  EXPECT_EQ(platform.menus(), before);
  // No answer at all has a text of its own, apart from an answer that kelm was not found.
  load_project_files(app, std::nullopt);
  EXPECT_EQ(project_files_note(app), "kelm could not be asked");
  EXPECT_NE(platform.menus(), before);
  // Once kelm is found the note is gone, and with it the line in the File menu.
  load_project_files(app, KelmFound{});
  EXPECT_EQ(project_files_note(app), std::nullopt);
}

TEST(Projects, ACheckStartsOnlyWhereItsAnswerCanArrive) {
  TempHome home{"desk-app-projects"};
  ui::test::TestApp t;
  // Without a UI loop nothing can take the answer: no check runs, and none
  // is left marked as running to keep a later one from starting.
  init_projects(t.app);
  ASSERT_TRUE(t.app.try_global<Projects>());
  EXPECT_FALSE(t.app.try_global<Projects>()->checking);
  // With a poster the answer has a way back to the UI loop, so the same call now starts a check.
  t.app.set_global(UiPoster{t.exec.poster()});
  init_projects(t.app);
  EXPECT_TRUE(t.app.try_global<Projects>()->checking);
  // The answer comes back through the test's executor, so the test waits for the mark to clear,
  // for up to 90 seconds.
  desk_test::eventually(t, [&] { return !t.app.try_global<Projects>()->checking; }, std::chrono::seconds(90),
                        std::chrono::milliseconds(20));
  EXPECT_FALSE(t.app.try_global<Projects>()->checking);
  // What the answer says depends on whether the machine has kelm, so only the end of the waiting
  // text is asked for.
  EXPECT_NE(project_files_note(t.app), "Looking for kelm…");
}

TEST(Assets, PathsServeTheirDocuments) {
  auto claude = load_asset("cmdicon/claude.svg");
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, icon_document(command_icon_map().at("claude")));
  EXPECT_TRUE(claude->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\""));
  EXPECT_EQ(icon_document("").size(), 78u);
  // Names must match exactly. A wrong case or ending, an empty or unknown name and a text too
  // short to hold a folder all give nothing.
  for (const char* missing : {"cmdicon/Claude.svg", "cmdicon/claude.png", "os/.svg", "cmdicon/.svg", "os/x",
                              "os/solaris.svg", "", "ab"})
    EXPECT_FALSE(load_asset(missing)) << missing;
  // kelm falls back to "generic", so the desktop serves it too.
  EXPECT_TRUE(load_asset("cmdicon/generic.svg"));
  EXPECT_TRUE(load_asset("os/macos.svg"));
  EXPECT_TRUE(load_asset("os/generic.svg"));
  EXPECT_EQ(load_asset("ci/spin.svg")->size(), 152u);
  EXPECT_EQ(os_logo_map().size(), 15u);
  EXPECT_EQ(command_icon_map().size(), 296u);
  auto listed = list_assets("cmdicon");
  EXPECT_EQ(listed.size(), 296u);
  // Slashes at the end are ignored. The os folder lists as empty below, although its files load by
  // name.
  EXPECT_EQ(list_assets("cmdicon//"), listed);
  EXPECT_TRUE(list_assets("os").empty());
  EXPECT_TRUE(list_assets("").empty());
  // The listing and the loader must agree: whatever is listed can be loaded.
  for (auto& p : listed) EXPECT_TRUE(load_asset(p)) << p;
  EXPECT_EQ(logo_image()->w, 128);
  EXPECT_EQ(logo_image(), logo_image());
}

TEST(Assets, IconMapsParseStrictly) {
  // White space around the object is allowed. A value that is not a string, or anything after the
  // object, refuses the whole text.
  EXPECT_TRUE(parse_icon_map(" {\"a\":\"M0 0\"} \n"));
  EXPECT_FALSE(parse_icon_map("{\"a\":1}"));
  EXPECT_FALSE(parse_icon_map("{} x"));
  // The two flags are bold and italic: the first gives the weight of 700, the second, being false,
  // leaves the font upright.
  auto f = terminal_font("Fira Code", true, false);
  EXPECT_EQ(f.family, "Fira Code");
  EXPECT_EQ(f.weight, 700);
  EXPECT_EQ(f.style, ui::FontStyle::upright);
  EXPECT_EQ(f.fallbacks, (std::vector<std::string>{"MesloLGS NF", "DejaVu Sans Mono", "Noto Sans Mono CJK KR",
                                                   "Noto Sans CJK KR", "NanumGothicCoding", "Noto Color Emoji"}));
}

TEST(Helpers, TextsOfTheShell) {
  // A known name gets its label and an empty one becomes Other; a name without a label comes back
  // unchanged.
  EXPECT_EQ(agent_label("claude"), "Claude");
  EXPECT_EQ(agent_label("Claude"), "Claude");
  EXPECT_EQ(agent_label(""), "Other");
  EXPECT_EQ(agent_label("pi"), "pi");
  EXPECT_EQ(agent_label("opencode"), "opencode");
  // The system's name is looked up by exact case, and one that is not found gets the generic logo.
  EXPECT_EQ(os_logo_path("ubuntu"), "os/ubuntu.svg");
  EXPECT_EQ(os_logo_path("Ubuntu"), "os/generic.svg");
  EXPECT_EQ(os_logo_path(""), "os/generic.svg");
  struct Ago {
    std::int64_t elapsed;
    const char* want;
  };
  // Each unit is tried on both sides of its limit and rounds down: 3,599,999 ms is still 59
  // minutes, one more makes an hour. A time 5 ms ahead of now counts as just now.
  for (auto [elapsed, want] : {Ago{59'999, "just now"}, Ago{60'000, "1m ago"}, Ago{3'599'999, "59m ago"},
                               Ago{3'600'000, "1h ago"}, Ago{86'399'999, "23h ago"}, Ago{86'400'000, "1d ago"},
                               Ago{-5, "just now"}})
    EXPECT_EQ(time_ago(1'000'000'000 - elapsed, 1'000'000'000), want) << elapsed;
  EXPECT_EQ(skip_to_alphanumeric("  ★ 🚀 Build"), "Build");
  // The raised two counts as alphanumeric and the plus-minus sign does not, so the text starts at
  // the former.
  EXPECT_EQ(skip_to_alphanumeric("→ ±²x"), "²x");
  EXPECT_EQ(skip_to_alphanumeric("★ 🚀 !"), "");
  // An unbroken match scores the place where it begins, 0 or 2 here. Letters in order but apart
  // score above 100, and letters out of order do not match.
  EXPECT_EQ(match_score("ABCdef", "abc"), 0u);
  EXPECT_EQ(match_score("xxabc", "abc"), 2u);
  EXPECT_EQ(match_score("axbc", "abc"), 101u);
  EXPECT_EQ(match_score("cba", "abc"), std::nullopt);
  EXPECT_EQ(match_score("anything", ""), 0u);
  EXPECT_EQ(match_score("Ça Va", "ÇA"), 0u);
  // The place is counted in UTF-8 bytes: the match begins at the eighth character, index 7, and
  // the two-byte è before it makes that 8.
  EXPECT_EQ(match_score("Crème Brûlée", "rÛl"), 8u);
  EXPECT_EQ(match_lower("Note 7/ÉTÉ"), "note 7/été");
  // Takes texts already lowered and must agree with match_score, which gave 101 for the same pair.
  EXPECT_EQ(match_score_lowered(match_lower("Axbc"), match_lower("ABC")), 101u);
  EXPECT_EQ(display_path("/"), "/");
  EXPECT_EQ(display_path("/home/u/notes"), "notes");
  // Slashes and a dot at the end are passed over to find the last name. Where there is none, as
  // for two dots or slashes alone, the text comes back unchanged.
  for (auto [path, want] : {std::pair{"/home/me/proj", "proj"}, {"/home/me/proj/", "proj"}, {"proj/.", "proj"},
                            {"/home/me/proj//", "proj"}, {"", ""}, {".", "."}, {"/home/me/..", "/home/me/.."},
                            {"./proj", "proj"}, {"//", "//"}})
    EXPECT_EQ(display_path(path), want) << path;
  // The pair CR LF is replaced, while a CR on its own stays. The text is gone over once: CR CR LF
  // gives CR LF, and that new pair is not replaced again.
  for (auto [text, with, want] : {std::tuple{"", "\n", ""}, {"a\nb\rc", "\n", "a\nb\rc"}, {"\r\r\n", "\n", "\r\n"},
                                  {"\r\n\n", "\n", "\n\n"}, {"a\r\nb\r\n", "\r", "a\rb\r"}})
    EXPECT_EQ(normalize_newlines(text, with), want) << text;
  SplitTree leaf;
  EXPECT_EQ(split_axis(leaf, 0), std::nullopt);
  // Split 1 with axis 0 is the root and split 2 with axis 1 its second half, so finding 2 takes a
  // descent. No split has the number 3.
  SplitTree root{1, false, 0, std::make_unique<SplitTree>(), std::make_unique<SplitTree>(SplitTree{2, false, 1, {}, {}})};
  root.second->first = std::make_unique<SplitTree>();
  EXPECT_EQ(split_axis(root, 2), 1);
  EXPECT_EQ(split_axis(root, 3), std::nullopt);
}

TEST_F(Shell, SettingsChangesSaveOnlyWhatDiffers) {
  start();
  fs::path file = fs::path(home.path) / "desktop" / "settings.json";
  // 40 is above the largest font size and is brought down to 28 before it is saved.
  update_settings(app, [](st::Settings& s) { s.fontSize = 40; });
  EXPECT_EQ(settings(app).fontSize, 28.0f);
  ASSERT_TRUE(fs::exists(file));
  // Removed so that a write would show: setting 28 again changes nothing, and the file must not
  // come back.
  fs::remove(file);
  update_settings(app, [](st::Settings& s) { s.fontSize = 28; });
  EXPECT_FALSE(fs::exists(file));
  // The stepper's buttons run their steps through the same routine.
  ui::test::TestApp t;
  t.app.set_global(settings(app));
  auto step = [](float d) { return [d](st::Settings& s) { s.fontSize += d; }; };
  t.open([&](ui::AppWindow& w) {
    return settings_stepper("size", fmt::format("{}", settings(w.app()).fontSize), step(-1), step(1), w.app());
  });
  // Button 1 is the step up and button 0 the step down. Up from 28 gives 29, which is held at 28;
  // down then gives 27.
  ASSERT_TRUE(t.click("size-1"));
  EXPECT_EQ(settings(t.app).fontSize, 28.0f);
  ASSERT_TRUE(t.click("size-0"));
  EXPECT_EQ(settings(t.app).fontSize, 27.0f);
}

TEST(Helpers, TildePaths) {
  TempHome home{"desk-app-tilde"};
  // The tilde stands for HOME, so the variable is pointed at the temporary folder for this test.
  desk_test::ScopedEnv user_home("HOME", home.path);
  EXPECT_EQ(display_tilde_path(fs::path(home.path) / "a/b"), "~/a/b");
  EXPECT_EQ(display_tilde_path(home.path), "~/");
  EXPECT_EQ(display_tilde_path("/elsewhere/x"), "/elsewhere/x");
  // A neighbour whose name merely begins with the home's path is not inside it and keeps its full
  // path.
  EXPECT_EQ(display_tilde_path(home.path + "x/y"), home.path + "x/y");
}

TEST(Log, PanicIsOneRecordOfTwoLines) {
  TempHome home{"desk-app-panic"};
  fs::path dir = fs::path(home.path) / "desktop";
  ASSERT_TRUE(open_log(dir));
  // Taken once and passed on, so that the expected text is built from the very place the record
  // names.
  auto where = std::source_location::current();
  log_panic("boom", where);
  std::string text = read_all(dir / "desktop.log");
  std::string want = fmt::format("[ERROR] panic: panicked at {}:{}:{}:\nboom\n", where.file_name(), where.line(), where.column());
  // Only the end is compared, since the record begins with the time.
  EXPECT_TRUE(text.ends_with(want)) << text;
  // One line names the place and one the message; a further line break would mean a second record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Log, ARunStartsAfreshBeforePassingItsLimit) {
  TempHome home{"desk-app-limit"};
  fs::path dir = fs::path(home.path) / "desktop";
  ASSERT_TRUE(open_log(dir));
  std::string line(4095 - 16, 'x');  // with its time and level, 4 KiB a line
  // 4,096 lines of 4 KiB come to 16 MiB. The ten after them and the last line make about 40 KiB,
  // so a file below 64 KiB shows that the log began afresh near that mark.
  for (size_t i = 0; i < 4096 + 10; i++) log_info(kTarget, line);
  log_info(kTarget, "the last line");
  auto size = fs::file_size(dir / "desktop.log");
  EXPECT_LE(size, kLogRunLimit);
  EXPECT_LT(size, 64u * 1024u);
  EXPECT_TRUE(read_all(dir / "desktop.log").ends_with("[INFO] the last line\n"));
}

TEST(Log, ControlCharactersAreEscaped) {
  // Escape, CR, tab and DEL are written as hex codes; LF stays, as the break between lines.
  EXPECT_EQ(escape_log_text("a\x1b[31mb\r\nc\td\x7f"), "a\\x1b[31mb\\x0d\nc\\x09d\\x7f");
  // U+009B is a control character of two UTF-8 bytes and is escaped as one code point, while the
  // é, also two bytes long, passes unchanged.
  EXPECT_EQ(escape_log_text("x\xc2\x9b" "y é"), "x\\u009by é");
}

TEST(Start, SavedPlacementIsClampedToItsDisplaysWorkArea) {
  std::vector<ui::Display> displays = {{1, "one", {0, 0, 1920, 1080}, 1, true, std::nullopt}};
  auto def = first_window_placement(displays, std::nullopt);
  // The default size of 1280 by 800 is centred: (1920 - 1280) / 2 is 320 and (1080 - 800) / 2 is
  // 140.
  EXPECT_EQ(def.bounds.x, 320);
  EXPECT_EQ(def.bounds.y, 140);
  EXPECT_EQ(def.bounds.w, 1280);
  // Below the smallest size, so it grows to 640 by 400 and keeps its position.
  Placement small{std::nullopt, false, 50, 60, 100, 100};
  auto p = first_window_placement(displays, small);
  EXPECT_EQ((std::array{p.bounds.x, p.bounds.y, p.bounds.w, p.bounds.h}), (std::array{50.f, 60.f, 640.f, 400.f}));
  // Larger than the display: it is cut to 1920 by 1080, which leaves 0,0 as the only position that
  // fits. The maximized flag is carried through.
  Placement big{std::nullopt, true, -5000, 9000, 5000, 3000};
  p = first_window_placement(displays, big);
  EXPECT_EQ((std::array{p.bounds.x, p.bounds.y, p.bounds.w, p.bounds.h}), (std::array{0.f, 0.f, 1920.f, 1080.f}));
  EXPECT_TRUE(p.maximized);
  // Saved on a larger screen: moved just far enough to lie on this one.
  struct Moved {
    ui::Rect display;
    Placement saved;
    std::array<float, 4> want;
  } moved[] = {
      {{0, 0, 1920, 1080}, {std::nullopt, false, 1200, 900, 1280, 800}, {640, 280, 1280, 800}},
      {{0, 0, 1920, 1080}, {std::nullopt, false, 100, -300, 1280, 800}, {100, 0, 1280, 800}},
      {{1920, 0, 1280, 1024}, {std::nullopt, false, 3000, 500, 1000, 700}, {2200, 324, 1000, 700}},
      {{1920, 0, 1280, 1024}, {std::nullopt, false, 2000, 100, 1000, 700}, {2000, 100, 1000, 700}},  // on it already
  };
  // In the first row the right edge would be at 1200 + 1280 = 2480, so x goes back to 1920 - 1280
  // = 640, and y likewise to 1080 - 800 = 280. In the third, the display ends at 3200, which puts
  // x at 2200.
  for (const auto& m : moved) {
    std::vector<ui::Display> one = {{1, "one", m.display, 1, true, std::nullopt}};
    auto q = first_window_placement(one, m.saved);
    EXPECT_EQ((std::array{q.bounds.x, q.bounds.y, q.bounds.w, q.bounds.h}), m.want) << m.saved.x << "," << m.saved.y;
  }
  // A window manager's panels take part of the display: the window keeps
  // to what they leave (a top bar of 30 px, a dock of 48 px on the left).
  struct Kept {
    ui::Rect display, work_area;
    Placement saved;
    std::array<float, 4> want;
  } kept[] = {
      {{0, 0, 1280, 800}, {0, 30, 1280, 770}, {std::nullopt, false, 0, 0, 1920, 1080}, {0, 30, 1280, 770}},
      {{0, 0, 1280, 800}, {48, 0, 1232, 800}, {std::nullopt, false, 0, 100, 1000, 600}, {48, 100, 1000, 600}},
      {{0, 0, 1280, 800}, {0, 30, 1280, 770}, {std::nullopt, false, 200, 300, 1000, 600}, {200, 200, 1000, 600}},
      {{1280, 0, 1920, 1080}, {1280, 0, 1920, 1040}, {std::nullopt, false, 1400, 500, 1280, 800}, {1400, 240, 1280, 800}},
  };
  // The limits are the work area's, not the display's: in the third row it ends at 800, so a
  // window 600 high saved at y 300 moves up to 200. In the fourth it ends at 1040, and y becomes
  // 240.
  for (const auto& k : kept) {
    std::vector<ui::Display> one = {{1, "one", k.display, 1, true, std::nullopt, k.work_area}};
    auto q = first_window_placement(one, k.saved);
    EXPECT_EQ((std::array{q.bounds.x, q.bounds.y, q.bounds.w, q.bounds.h}), k.want) << k.saved.x << "," << k.saved.y;
  }
  // A size that is not finite makes the whole saved placement useless, and the default is taken
  // instead.
  Placement infinite{std::nullopt, false, 0, 0, std::numeric_limits<float>::infinity(), 100};
  EXPECT_EQ(first_window_placement(displays, infinite).bounds.w, 1280);
  // A placement saved for a display that is not connected gives way to the default; once a display
  // has that UUID, the saved width of 800 counts.
  Placement elsewhere{"01234567-89ab-cdef-0123-456789abcdef", false, 0, 0, 800, 600};
  EXPECT_EQ(first_window_placement(displays, elsewhere).bounds.w, 1280);
  displays[0].uuid = std::array<uint8_t, 16>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(first_window_placement(displays, elsewhere).bounds.w, 800);
  EXPECT_EQ(first_window_placement(displays, small).bounds.w, 1280);  // a null display matches no UUID
}

TEST(Start, SameRowsComparesWhatTheRowShows) {
  varlith::core::mux::WindowInfo a{0, "@1", "main", true, 80, "zsh", "zsh", "repo"};
  auto b = a;
  // Icon, index and width may change without making the rows differ; the name and the active mark
  // below may not.
  b.icon = "vim", b.index = 3, b.width = 120;
  EXPECT_TRUE(same_rows({a}, {b}));
  EXPECT_TRUE(same_rows({}, {}));
  b.name = "other";
  EXPECT_FALSE(same_rows({a}, {b}));
  b = a;
  b.active = false;
  EXPECT_FALSE(same_rows({a}, {b}));
  // Lists of different length differ, even when one is empty.
  EXPECT_FALSE(same_rows({a}, {}));
}

}  // namespace
}  // namespace varlith
