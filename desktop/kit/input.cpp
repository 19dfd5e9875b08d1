#include "desktop/kit/input.hpp"

#include <cstdio>

#include "desktop/kit/markdown.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/kit/theme.hpp"

namespace input {
UI_ACTION_REGISTER(Enter, Enter::action_name, ::ui::internal::build_never<Enter>, std::nullopt);
}  // namespace input

namespace kit {

void init(ui::App& app) {
  (void)theme(app);
  auto bindings = text_input_bindings();
  bindings.push_back({"ctrl-c", markdown::Copy::boxed(), "Markdown"});
  if (auto r = app.keymap().add(std::move(bindings)); !r) std::fprintf(stderr, "kit: %s\n", r.error().message().c_str());
}

ui::ActionBox input_enter(bool secondary) { return ui::box_action<input::Enter>(secondary); }

}  // namespace kit
