// The menus as commands: what the palette and the in-window menu list, the
// keys beside them, and the typed words that keep a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/commands.hpp"
#include "desktop/app/shell/menus.hpp"

namespace {

using varlith::Command;

// Builds the real menus for a signed-in account, turns them into commands and checks the list, the
// keys and the filter. Both tests start from these menus: the first passes them through
// commands_of with a small keymap and looks entries up by label, the second gives no keymap and
// runs queries through filter_commands. The values here are tied to the expectations below: two
// folders give the two entries to open and the two to remove, and the "lab" machine gives the "lab
// box" entry.
std::vector<ui::Menu> menus_with_two_vaults() {
  varlith::MenuAccount signed_in;
  signed_in.account = varlith::MenuAccountIdentity{"Ada", "ada@example.com"};
  signed_in.this_machine = varlith::MenuMachine{"local", "desk", std::nullopt};
  signed_in.machines.push_back({"lab", "lab box", std::nullopt});
  return varlith::build_menus(std::string("Looking for kelm…"), signed_in, {"/home/u/notes", "/srv/wiki"});
}

// The first command with this label, or null. Labels can repeat ("notes" both opens and removes a
// vault), so the vault entries are counted by action type instead. The pointer leads into cs and
// lasts only as long as that vector is left unchanged.
const Command* find(const std::vector<Command>& cs, std::string_view label) {
  for (auto& c : cs)
    if (c.label == label) return &c;
  return nullptr;
}

TEST(Commands, EveryActionOfTheMenusOnceAndNoInformationLine) {
  ui::Keymap keymap;
  std::vector<ui::KeyBindingSpec> batch;
  batch.push_back({"ctrl-shift-s", workspace::SaveProject::boxed(), ""});
  // Bound in a context only, so the "Copy" case below covers the fallback to a first binding that
  // has a context.
  batch.push_back({"ctrl-shift-c", terminal::Copy::boxed(), "Terminal"});
  batch.push_back({"ctrl-shift-s", vault_view::SaveNow::boxed(), "Vault"});
  batch.push_back({"alt-1", workspace::Goto1::boxed(), ""});
  batch.push_back({"ctrl-pagedown", workspace::NextWindow::boxed(), ""});
  // The last dash is the key itself, not a separator: the label expected for it is "Ctrl+Alt+-".
  batch.push_back({"ctrl-alt--", workspace::SplitViewDown::boxed(), ""});
  batch.push_back({"f11", workspace::FullScreen::boxed(), ""});
  batch.push_back({"ctrl-shift-q", app::Quit::boxed(), ""});
  ASSERT_TRUE(keymap.add(std::move(batch)));
  auto menus = menus_with_two_vaults();
  auto cs = varlith::commands_of(menus, &keymap);

  // Each action once, whichever menus repeat it (What's New, Settings…).
  for (std::size_t i = 0; i < cs.size(); i++)
    for (std::size_t j = i + 1; j < cs.size(); j++)
      EXPECT_FALSE(cs[i].action->equals(*cs[j].action)) << cs[i].label << " twice";
  for (auto& c : cs) EXPECT_FALSE(varlith::is_information_line(*c.action)) << c.label;
  EXPECT_EQ(find(cs, "Looking for kelm…"), nullptr);
  EXPECT_EQ(find(cs, "The folder and its notes stay on disk"), nullptr);
  EXPECT_EQ(find(cs, "Ada (ada@example.com)"), nullptr);

  // Every workspace and app action the menus can raise is a command; the
  // three information lines are not.
  std::set<std::string_view> names;
  // A set, so the two OpenVaultAt commands leave one name and each count below is 0 or 1.
  for (auto& c : cs) names.insert(c.action->name());
  auto reg = ui::ActionRegistry::from_static();
  ASSERT_TRUE(reg);
  // This check runs from the registry to the menus: a workspace:: or app:: action registered
  // without a menu entry fails here until a menu offers it or it joins the exceptions.
  for (auto name : reg->names()) {
    bool ours = name.starts_with("workspace::") || name.starts_with("app::");
    bool info = name == "app::AccountNote" || name == "app::VaultNote" || name == "app::ProjectsUnavailable";
    if (!ours) continue;
    // Signed in, the Account menu offers Sign Out… in place of Sign In….
    bool absent = info || name == "workspace::SignIn";
    EXPECT_EQ(names.count(name), absent ? 0u : 1u) << name;
  }
  EXPECT_EQ(names.count("terminal::Copy"), 1u);
  EXPECT_EQ(names.count("terminal::Paste"), 1u);

  struct Case {
    const char* label;
    const char* menu;
    const char* keys;
  } cases[] = {
      {"What's New", "Varlith", ""},
      {"Save Project…", "File", "Ctrl+Shift+S"},
      {"Copy", "Edit", "Ctrl+Shift+C"},
      {"Tab 1", "Window › Select Tab", "Alt+1"},
      {"Select Next Tab", "Window", "Ctrl+PageDown"},
      {"Open Beside, Below", "Shell", "Ctrl+Alt+-"},
      {"Toggle Full Screen", "View", "F11"},
      {"Quit Varlith", "Varlith", "Ctrl+Shift+Q"},
      {"Select Pane Left", "Window › Select Split Pane", ""},
      {"Sign Out…", "Account", ""},
      {"lab box", "Account › Machines", ""},
  };
  for (auto& c : cases) {
    const Command* got = find(cs, c.label);
    ASSERT_NE(got, nullptr) << c.label;
    EXPECT_EQ(got->menu, c.menu) << c.label;
    EXPECT_EQ(got->keys, c.keys) << c.label;
  }

  // A data action per vault: both recent vaults and both removals.
  int opens = 0, forgets = 0;
  // Entries for different vaults share an action type and differ in their path, so two of each
  // shows that listing every action once has not folded them together.
  for (auto& c : cs) {
    if (c.action->as<workspace::OpenVaultAt>()) {
      opens++;
      EXPECT_EQ(c.menu, "File › Open Recent Vault");
    }
    if (c.action->as<vault_view::ForgetVault>()) {
      forgets++;
      EXPECT_EQ(c.menu, "File › Remove Vault from List");
    }
  }
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(forgets, 2);
}

TEST(Commands, TypedWordsKeepTheCommandsThatHoldThemAll) {
  auto cs = varlith::commands_of(menus_with_two_vaults(), nullptr);
  auto labels = [&](std::string_view q) {
    std::vector<std::string> out;
    // filter_commands gives positions in cs, not copies, so they are turned back into labels here.
    for (auto i : varlith::filter_commands(cs, q)) out.push_back(cs[i].label);
    return out;
  };
  EXPECT_EQ(labels("").size(), cs.size());
  // A query of blanks alone holds no word and counts as empty.
  EXPECT_EQ(labels("   ").size(), cs.size());
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"what", {"What's New"}},
      {"WHAT'S new", {"What's New"}},
      {"archive", {"Archive Project…"}},
      {"vault open", {"Open Vault…", "notes", "wiki"}},
      {"recent wiki", {"wiki"}},
      {"remove notes", {"notes"}},
      {"tab 9", {"Tab 9"}},
      {"split pane right", {"Select Pane Right", "Move Border Right"}},
      {"edit paste", {"Paste"}},
      {"zzz", {}},
  };
  // Words may stand in the menu or the label, in any order: "vault open" keeps "Open Vault…" by
  // its label, and notes and wiki by their menu, "File › Open Recent Vault". The lists are
  // compared in order too.
  for (auto& c : cases) EXPECT_EQ(labels(c.query), c.want) << c.query;
}

}  // namespace
