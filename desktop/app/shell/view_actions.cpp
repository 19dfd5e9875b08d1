#include "desktop/app/shell/view_actions.hpp"

#include <algorithm>

#include "desktop/app/shell/log.hpp"

namespace varlith {

namespace {
struct ViewActions {
  std::vector<ViewAction> list;
};
ViewActions& registered(ui::App& app) {
  if (!app.try_global<ViewActions>()) app.set_global(ViewActions{});
  return *app.try_global<ViewActions>();
}
}  // namespace

void register_view_action(ui::App& app, ViewAction action) {
  if (!app.actions().by_name(action.name)) panic("no action is declared as " + action.name);
  auto& list = registered(app).list;
  auto same = std::find_if(list.begin(), list.end(), [&](const ViewAction& a) { return a.name == action.name; });
  if (same != list.end())
    *same = std::move(action);
  else
    list.push_back(std::move(action));
}

std::vector<ViewAction> view_actions(ui::App& app) { return registered(app).list; }

void bind_view_action_keys(ui::App& app) {
  std::vector<ui::KeyBindingSpec> batch;
  for (auto& a : registered(app).list)
    for (auto& k : a.keys) {
      auto action = app.actions().build(a.name);
      if (!action) panic("the action " + a.name + " cannot be bound: " + action.error().message());
      batch.push_back({k.keystroke, std::move(*action), k.context});
    }
  if (batch.empty()) return;
  if (auto r = app.keymap().add(std::move(batch)); !r) panic("a view's key binding does not parse: " + r.error().message());
}

}  // namespace varlith
