#pragma once
// The component library's start-up and the text input's own actions.

#include <vector>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/keymap.hpp"

namespace input {
// Confirms a text input; `secondary` is the alternative confirm
// (shift-enter). Made in code only: it cannot be built by name.
struct Enter final : ::ui::Action {
  static constexpr std::string_view action_name = "input::Enter";
  explicit Enter(bool s = false) : secondary(s) {}
  bool secondary = false;
  std::type_index type_id() const override { return typeid(Enter); }
  ::ui::ActionBox boxed_clone() const override { return ::ui::box_action<Enter>(secondary); }
  bool equals(const ::ui::Action& o) const override {
    auto* e = o.as<Enter>();
    return e && e->secondary == secondary;
  }
  std::string_view name() const override { return action_name; }
};
}  // namespace input

// Keys a text input and a select's list both answer.
UI_UNIT_ACTION(input, Up)
UI_UNIT_ACTION(input, Down)
UI_UNIT_ACTION(input, Escape)

// Opens or closes the application's command palette (Ctrl+Shift+P): the
// component library names and binds it, the application answers it.
UI_UNIT_ACTION(command_palette, Toggle)

namespace kit {

// The theme and the components' own key bindings (the text input's, in
// context "Input", and a Markdown view's copy, in "Markdown"), installed
// before the application adds its bindings.
void init(ui::App& app);
std::vector<ui::KeyBindingSpec> bindings();
ui::ActionBox input_enter(bool secondary);

}  // namespace kit
