#include "desktop/app/shell/menus.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/projects.hpp"

namespace varlith {

using ui::Menu;
using ui::MenuItem;

std::string MenuMachine::label() const { return detail ? fmt::format("{} — {}", name, *detail) : name; }

MenuAccount account_snapshot(ui::App& app) {
  auto* a = app.try_global<MenuAccount>();
  return a ? *a : MenuAccount{};
}

std::string account_descriptor(const MenuAccount& a) {
  std::string state = a.sign_in_code ? "signing in" : a.account ? "signed in" : "signed out";
  std::string others;
  for (size_t i = 0; i < a.machines.size(); i++) {
    if (i) others += ", ";
    others += a.machines[i].label();
  }
  return fmt::format("{}; here: {}; others: [{}]{}{}", state, a.this_machine ? a.this_machine->label() : "-", others,
                     a.offline ? "; offline" : "", a.note ? fmt::format("; note: {}", *a.note) : "");
}

namespace {

template <class A>
MenuItem item(std::string label, ui::MenuRole role = ui::MenuRole::none) {
  return MenuItem::entry(std::move(label), A::boxed(), role);
}
template <class A>
MenuItem info(std::string label) {
  return MenuItem::entry(std::move(label), A::boxed());
}
MenuItem sep() { return MenuItem::separator(); }

std::string identity_label(const MenuAccountIdentity& id) {
  if (id.first.empty() || id.first == id.second) return id.second;
  if (id.second.empty()) return id.first;
  return fmt::format("{} ({})", id.first, id.second);
}

Menu account_menu(const MenuAccount& a) {
  std::vector<MenuItem> items;
  if (a.sign_in_code) items.push_back(info<app::AccountNote>(fmt::format("Approve {} in your browser", *a.sign_in_code)));
  else if (!a.account) items.push_back(item<workspace::SignIn>("Sign In…"));
  else items.push_back(info<app::AccountNote>(identity_label(*a.account)));
  items.push_back(sep());

  std::vector<MenuItem> machines;
  auto machine_line = [](const MenuMachine& m) {
    return MenuItem::entry(m.label(), ui::box_action<workspace::RevealMachine>(m.key));
  };
  if (a.this_machine) {
    machines.push_back(machine_line(*a.this_machine));
    machines.push_back(sep());
  }
  if (!a.account) {
    machines.push_back(info<app::AccountNote>("Sign in to see your other machines."));
  } else {
    machines.push_back(info<app::AccountNote>("Other Machines"));
    if (a.offline) machines.push_back(info<app::AccountNote>("No connection. These come back when it does."));
    for (auto& m : a.machines) machines.push_back(machine_line(m));
    if (a.machines.empty() && !a.offline && !a.note)
      machines.push_back(info<app::AccountNote>("No other machines on this account. Run `kelm login` on one."));
  }
  if (a.note) {
    machines.push_back(sep());
    machines.push_back(info<app::AccountNote>(*a.note));
  }
  items.push_back(MenuItem::submenu("Machines", std::move(machines)));
  items.push_back(sep());
  items.push_back(item<workspace::OpenSettings>("Settings…"));
  items.push_back(item<workspace::CheckForUpdates>("Check for Updates…"));
  if (a.account && !a.sign_in_code) {
    items.push_back(sep());
    items.push_back(item<workspace::SignOut>("Sign Out…"));
  }
  return {"Account", std::move(items)};
}

}  // namespace

std::vector<Menu> build_menus(const std::optional<std::string>& note, const MenuAccount& account,
                              const std::vector<std::filesystem::path>& vaults) {
  std::vector<Menu> menus;
  std::vector<MenuItem> v;
  v.push_back(item<workspace::About>("About Varlith"));
  v.push_back(item<workspace::CheckForUpdates>("Check for Updates…"));
  v.push_back(item<workspace::ShowWhatsNew>("What's New"));
  v.push_back(sep());
  v.push_back(item<workspace::OpenSettings>("Settings…"));
  v.push_back(item<workspace::OpenShortcuts>("Keyboard Shortcuts"));
  v.push_back(sep());
  v.push_back(MenuItem::services("Services"));
  v.push_back(sep());
  v.push_back(item<app::Hide>("Hide Varlith"));
  v.push_back(item<app::HideOthers>("Hide Others"));
  v.push_back(item<app::ShowAll>("Show All"));
  v.push_back(sep());
  v.push_back(item<app::Quit>("Quit Varlith"));
  menus.push_back({"Varlith", std::move(v)});

  std::vector<MenuItem> f;
  f.push_back(item<workspace::OpenProject>("Open Project…"));
  f.push_back(sep());
  f.push_back(item<workspace::SaveProject>("Save Project…"));
  f.push_back(item<workspace::ArchiveProject>("Archive Project…"));
  f.push_back(sep());
  if (note) {
    f.push_back(info<app::ProjectsUnavailable>(*note));
    f.push_back(sep());
  }
  f.push_back(item<workspace::OpenVault>("Open Vault…"));
  if (!vaults.empty()) {
    std::vector<MenuItem> recent, remove;
    remove.push_back(info<app::VaultNote>("The folder and its notes stay on disk"));
    remove.push_back(sep());
    for (auto& p : vaults) {
      recent.push_back(MenuItem::entry(display_path(p), ui::box_action<workspace::OpenVaultAt>(p.string())));
      remove.push_back(MenuItem::entry(display_path(p), ui::box_action<vault_view::ForgetVault>(p.string())));
    }
    f.push_back(MenuItem::submenu("Open Recent Vault", std::move(recent)));
    f.push_back(MenuItem::submenu("Remove Vault from List", std::move(remove)));
  }
  menus.push_back({"File", std::move(f)});

  std::vector<MenuItem> s;
  s.push_back(item<workspace::NewSession>("New Session"));
  s.push_back(item<workspace::NewShell>("New Shell (No tmux)"));
  s.push_back(item<workspace::NewWindow>("New Window"));
  s.push_back(sep());
  s.push_back(item<workspace::SplitRight>("Split Right"));
  s.push_back(item<workspace::SplitDown>("Split Down"));
  s.push_back(sep());
  s.push_back(item<workspace::SplitViewRight>("Open Beside, Right"));
  s.push_back(item<workspace::SplitViewDown>("Open Beside, Below"));
  s.push_back(sep());
  s.push_back(item<workspace::CloseWindow>("Close Window"));
  s.push_back(item<workspace::ClosePane>("Close Pane"));
  s.push_back(item<workspace::CloseTab>("Close View"));
  s.push_back(item<workspace::ReopenTab>("Reopen Closed Tab"));
  s.push_back(item<workspace::RenameWindow>("Rename Window…"));
  s.push_back(item<workspace::Compose>("Compose…"));
  s.push_back(sep());
  s.push_back(item<workspace::ShowQr>("Show This Machine's QR"));
  menus.push_back({"Shell", std::move(s)});

  std::vector<MenuItem> e;
  e.push_back(item<terminal::Copy>("Copy", ui::MenuRole::copy));
  e.push_back(item<terminal::Paste>("Paste", ui::MenuRole::paste));
  menus.push_back({"Edit", std::move(e)});

  std::vector<MenuItem> w;
  w.push_back(item<workspace::ToggleSidebar>("Toggle Sidebar"));
  w.push_back(item<workspace::ToggleMode>("UI Mode / Classic tmux"));
  w.push_back(sep());
  w.push_back(item<workspace::FontBigger>("Make Text Bigger"));
  w.push_back(item<workspace::FontSmaller>("Make Text Smaller"));
  w.push_back(item<workspace::FontReset>("Make Text Normal Size"));
  w.push_back(sep());
  w.push_back(item<workspace::ShowDocs>("Documents"));
  w.push_back(item<workspace::ShowMetrics>("Metrics"));
  w.push_back(item<workspace::ShowAgentGraph>("Agents in This Window"));
  w.push_back(item<workspace::ShowAllAgents>("Agents on This Machine"));
  w.push_back(item<workspace::ShowChanges>("Changes in This Pane"));
  w.push_back(item<workspace::ShowWorkerChanges>("Worker's Changes"));
  w.push_back(item<workspace::ToggleChat>("Terminal / Chat"));
  w.push_back(sep());
  w.push_back(item<workspace::FullScreen>("Toggle Full Screen"));
  menus.push_back({"View", std::move(w)});

  std::vector<MenuItem> win;
  win.push_back(item<workspace::Minimize>("Minimize"));
  win.push_back(item<workspace::ZoomWindow>("Zoom"));
  win.push_back(item<workspace::MergeWindows>("Merge All Windows"));
  win.push_back(sep());
  win.push_back(item<workspace::NextWindow>("Select Next Tab"));
  win.push_back(item<workspace::PrevWindow>("Select Previous Tab"));
  {
    std::vector<MenuItem> tabs;
    tabs.push_back(item<workspace::Goto1>("Tab 1"));
    tabs.push_back(item<workspace::Goto2>("Tab 2"));
    tabs.push_back(item<workspace::Goto3>("Tab 3"));
    tabs.push_back(item<workspace::Goto4>("Tab 4"));
    tabs.push_back(item<workspace::Goto5>("Tab 5"));
    tabs.push_back(item<workspace::Goto6>("Tab 6"));
    tabs.push_back(item<workspace::Goto7>("Tab 7"));
    tabs.push_back(item<workspace::Goto8>("Tab 8"));
    tabs.push_back(item<workspace::Goto9>("Tab 9"));
    win.push_back(MenuItem::submenu("Select Tab", std::move(tabs)));
  }
  win.push_back(sep());
  {
    std::vector<MenuItem> panes;
    panes.push_back(item<workspace::NextPane>("Next Pane"));
    panes.push_back(item<workspace::PrevPane>("Previous Pane"));
    panes.push_back(sep());
    panes.push_back(item<workspace::PaneLeft>("Select Pane Left"));
    panes.push_back(item<workspace::PaneRight>("Select Pane Right"));
    panes.push_back(item<workspace::PaneUp>("Select Pane Above"));
    panes.push_back(item<workspace::PaneDown>("Select Pane Below"));
    win.push_back(MenuItem::submenu("Select Split Pane", std::move(panes)));
  }
  {
    std::vector<MenuItem> resize;
    resize.push_back(item<workspace::ResizeLeft>("Move Border Left"));
    resize.push_back(item<workspace::ResizeRight>("Move Border Right"));
    resize.push_back(item<workspace::ResizeUp>("Move Border Up"));
    resize.push_back(item<workspace::ResizeDown>("Move Border Down"));
    win.push_back(MenuItem::submenu("Resize Split Pane", std::move(resize)));
  }
  win.push_back(item<workspace::Zoom>("Zoom Pane"));
  win.push_back(sep());
  win.push_back(item<workspace::NextTab>("Next Session"));
  win.push_back(item<workspace::PrevTab>("Previous Session"));
  win.push_back(item<workspace::MoveTabLeft>("Move Tab Left"));
  win.push_back(item<workspace::MoveTabRight>("Move Tab Right"));
  win.push_back(item<workspace::EqualizeViews>("Equalize Views"));
  win.push_back(item<workspace::NextView>("Next View"));
  win.push_back(item<workspace::PrevView>("Previous View"));
  menus.push_back({"Window", std::move(win)});

  menus.push_back(account_menu(account));

  std::vector<MenuItem> h;
  h.push_back(item<app::OpenHelp>("Varlith Help"));
  h.push_back(item<workspace::ShowWhatsNew>("What's New"));
  h.push_back(item<workspace::OpenShortcuts>("Keyboard Shortcuts"));
  menus.push_back({"Help", std::move(h)});
  return menus;
}

void refresh_menus(ui::App& app) {
  auto note = project_files_note(app);
  MenuAccount account = account_snapshot(app);
  if (log_enabled(Level::Info)) log_info(kMenusTarget, "menus: account " + account_descriptor(account));
  auto vaults = vault_list(app);
  auto menus = std::make_shared<const std::vector<Menu>>(build_menus(note, account, vaults));
  app.platform().set_menus(std::move(menus), &app.keymap());
}

}  // namespace varlith
