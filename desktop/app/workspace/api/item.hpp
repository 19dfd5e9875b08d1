#pragma once
// The seam between the workspace and the views it hosts: an item is the page
// of a tab that is not a terminal, made by the view that registered its kind
// ("settings", "shortcuts", "doc", as tabs.json names the kinds). Opening a
// tab and restoring a saved one both ask the registry; the workspace never
// knows a view's own types.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/core/window.hpp"

namespace varlith::workspace::api {

// What a view's page is to the tab that hosts it.
struct Item {
  ui::FocusHandle focus;
  std::function<ui::Element(ui::AppWindow&)> render;
};

// What an item is opened with: the window it opens in (none in a headless
// workspace), the kind's own argument (a document's path; empty for kinds
// that take none), whether the kind's machine is this one, and what the
// workspace already holds of it (the text a terminal's link just read).
struct ItemArgs {
  ui::AppWindow* window = nullptr;
  std::string scope;
  bool local = true;
  std::optional<std::string> content;
};

// Makes the item, or none when it cannot be opened (its file is gone).
using MakeItem = std::function<std::optional<Item>(ui::App&, const ItemArgs&)>;

// A second registration of a kind replaces the first.
void register_item_kind(ui::App& app, std::string kind, MakeItem make);
// The maker of a kind; null when no view registered it.
const MakeItem* item_kind(ui::App& app, std::string_view kind);

}  // namespace varlith::workspace::api
