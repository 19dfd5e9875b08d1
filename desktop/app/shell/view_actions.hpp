#pragma once
// The actions a view brings of its own. The view declares the action's type
// in its package as every action is declared (in the source of its register
// function: a static archive keeps only the objects something names, and
// the declaration alone is named by nothing), and registers it here with
// the keys that raise it and its line in the command palette; the window
// runs it through what the view registered for it in the workspace's API.
// The shell's own menus stay as they are: a view's line is listed in the
// palette after theirs.

#include <string>
#include <vector>

#include "desktop/ui/core/app.hpp"

namespace varlith {

struct ViewActionKey {
  std::string keystroke;  // "ctrl-alt-e"
  std::string context;    // where it is heard: empty for everywhere, or "Terminal"
};

struct ViewAction {
  std::string name;   // as the action was declared: "workspace::ShowExample"
  std::string menu;   // what the palette says it belongs to: "View"
  std::string label;  // the palette's line: "Example"
  std::vector<ViewActionKey> keys;
};

// A second registration under a name replaces the first. A name no action
// was declared with is a programming error.
void register_view_action(ui::App& app, ViewAction action);
// In the order they were first registered.
std::vector<ViewAction> view_actions(ui::App& app);
// Adds the registered actions' keys to the keymap: the start does it after
// the shell's own bindings, so a view's keys never come before them.
void bind_view_action_keys(ui::App& app);

}  // namespace varlith
