#pragma once
// The menu bar: the eight menus built from the projects note, the account
// state the workspace publishes and the vault list, handed to the platform
// with the keymap whenever one of them changes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/menu.hpp"

namespace varlith {

struct MenuMachine {
  std::string key;  // the sidebar's fold key: "local" or the machine's slug
  std::string name;
  std::optional<std::string> detail;
  bool operator==(const MenuMachine&) const = default;
  // The name, or "{name} — {detail}".
  std::string label() const;
};

struct MenuAccountIdentity {
  std::string first, second;
  bool operator==(const MenuAccountIdentity&) const = default;
};

// The account as the menus show it; the workspace publishes it.
struct MenuAccount {
  std::vector<MenuMachine> machines;
  std::optional<MenuAccountIdentity> account;
  std::optional<std::string> sign_in_code;
  std::optional<MenuMachine> this_machine;
  std::optional<std::string> note;
  bool offline = false;
  bool operator==(const MenuAccount&) const = default;
};

inline constexpr std::string_view kMenusTarget = "varlith_terminal::menus";

// A copy of the published account, or the empty state.
MenuAccount account_snapshot(ui::App& app);
// "signed out; here: -; others: []" and so on.
std::string account_descriptor(const MenuAccount& a);
// Varlith, File, Shell, Edit, View, Window, Account, Help.
std::vector<ui::Menu> build_menus(const std::optional<std::string>& projects_note, const MenuAccount& account,
                                  const std::vector<std::filesystem::path>& vaults);
void refresh_menus(ui::App& app);

}  // namespace varlith
