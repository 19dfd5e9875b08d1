/*
 * Makes the settings and shortcuts pages known to the workspace. Each kind is registered with
 * functions that build the page, save it as a tab, restore it and name it. Two window actions then
 * open the pages by the same kind names, so a name changed in one place must be changed in the
 * other.
 */
#include "desktop/app/views/settings/items.hpp"

#include <memory>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/views/settings/shortcuts.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"

namespace varlith {

namespace api = workspace::api;

void register_settings_items(ui::App& app) {
  namespace st = core::state;
  api::register_item_kind(
      app, "settings",
      {.make = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
         // A settings view cannot be built without a window, so no item is made.
         if (!args.window) return nullptr;
         auto page = new_settings_view(*args.window, a);
         // The render lambda holds its own copy of page, which keeps the view for as long as the
         // item can draw it.
         return api::make_item(page.read(a).focus_handle,
                               [page](ui::AppWindow& w) { return render_settings_view(page, w); });
       },
       .one_per_program = true,
       .save = [](const api::ItemKey&) -> std::optional<st::SavedTab> { return st::saved_tab(st::tab::Settings{}); },
       .restore = [](const st::SavedTab&) -> std::optional<api::ItemArgs> { return api::ItemArgs{}; },
       .title = [](const api::ItemKey&, const std::string&, std::optional<std::int64_t>) {
         return std::string("Settings");
       }});
  api::register_item_kind(
      app, "shortcuts",
      {.make = [](ui::App& a, const api::ItemArgs&) -> api::ItemHandle {
         // Shared ownership lets copies of the render lambda draw from one ShortcutsView, so its
         // state lasts from frame to frame.
         auto page = std::make_shared<ShortcutsView>();
         return api::make_item(a.focus_handle(), [page](ui::AppWindow& w) { return render_shortcuts_page(*page, w); });
       },
       .one_per_program = true,
       .save = [](const api::ItemKey&) -> std::optional<st::SavedTab> { return st::saved_tab(st::tab::Shortcuts{}); },
       .restore = [](const st::SavedTab&) -> std::optional<api::ItemArgs> { return api::ItemArgs{}; },
       .title = [](const api::ItemKey&, const std::string&, std::optional<std::int64_t>) {
         return std::string("Shortcuts");
       }});
  // Services opens the page by kind name, with empty arguments.
  api::register_window_action(app, std::string(::workspace::OpenSettings::action_name),
                              [](ui::App&, api::Services& s) { s.open("settings", {}); });
  api::register_window_action(app, std::string(::workspace::OpenShortcuts::action_name),
                              [](ui::App&, api::Services& s) { s.open("shortcuts", {}); });
}

}  // namespace varlith
