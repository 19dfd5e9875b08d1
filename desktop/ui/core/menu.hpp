#pragma once
// The application menu bar as the platform shows it: menus of entries that
// raise actions, with separators, submenus and the system's Services menu.

#include <string>
#include <vector>

#include "desktop/ui/core/action.hpp"

namespace ui {

// The system's standard meaning of an entry, where it has one.
enum class MenuRole : uint8_t { none, copy, paste };

struct MenuItem {
  enum class Kind : uint8_t { action, separator, submenu, services };
  Kind kind = Kind::action;
  std::string label;  // an action's label, a submenu's name
  ActionBox action;
  MenuRole role = MenuRole::none;
  std::vector<MenuItem> items;  // a submenu's entries

  static MenuItem entry(std::string label, ActionBox action, MenuRole role = MenuRole::none) {
    MenuItem m;
    m.label = std::move(label);
    m.action = std::move(action);
    m.role = role;
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::separator;
    return m;
  }
  static MenuItem submenu(std::string name, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::submenu;
    m.label = std::move(name);
    m.items = std::move(items);
    return m;
  }
  static MenuItem services(std::string name) {
    MenuItem m;
    m.kind = Kind::services;
    m.label = std::move(name);
    return m;
  }
};

struct Menu {
  std::string name;
  std::vector<MenuItem> items;
};

}  // namespace ui
