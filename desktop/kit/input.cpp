/*
 * Gathers the text input's, Markdown's and command palette's key bindings into one list, which
 * start-up adds to the app's keymap after the theme call.
 */
#include "desktop/kit/input.hpp"

#include <cstdio>

#include "desktop/kit/markdown.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/kit/theme.hpp"

namespace input {
UI_ACTION_REGISTER(Enter, Enter::action_name, ::ui::internal::build_never<Enter>, std::nullopt);
}  // namespace input
UI_REGISTER_UNIT_ACTION(command_palette, Toggle)

namespace kit {

std::vector<ui::KeyBindingSpec> bindings() {
  auto out = text_input_bindings();
  out.push_back({"ctrl-c", markdown::Copy::boxed(), "Markdown"});
  out.push_back({"ctrl-a", markdown::SelectAll::boxed(), "Markdown"});
  out.push_back({"ctrl-shift-p", command_palette::Toggle::boxed(), ""});
  return out;
}

void init(ui::App& app) {
  (void)theme(app);
  // A failed add is only printed to stderr; init still returns normally, so its caller cannot
  // tell.
  if (auto r = app.keymap().add(bindings()); !r) std::fprintf(stderr, "kit: %s\n", r.error().message().c_str());
}

// The flag counts in equals(), so input_enter(true) and input_enter(false) compare as different
// actions.
ui::ActionBox input_enter(bool secondary) { return ui::box_action<input::Enter>(secondary); }

}  // namespace kit
