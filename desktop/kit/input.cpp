#include "desktop/kit/input.hpp"

#include <cstdio>

#include "desktop/kit/text_input.hpp"
#include "desktop/kit/theme.hpp"

namespace input {
UI_ACTION_REGISTER(Enter, Enter::action_name, ::ui::internal::build_never<Enter>, std::nullopt);
}  // namespace input

namespace kit {

void init(ui::App& app) {
  (void)theme(app);
  if (auto r = app.keymap().add(text_input_bindings()); !r) std::fprintf(stderr, "kit: %s\n", r.error().message().c_str());
}

ui::ActionBox input_enter(bool secondary) { return ui::box_action<input::Enter>(secondary); }

}  // namespace kit
