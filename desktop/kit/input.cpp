#include "desktop/kit/input.hpp"

#include "desktop/kit/theme.hpp"

namespace input {
UI_ACTION_REGISTER(Enter, Enter::action_name, ::ui::internal::build_never<Enter>, std::nullopt);
}  // namespace input

namespace kit {

void init(ui::App& app) { (void)theme(app); }

ui::ActionBox input_enter(bool secondary) { return ui::box_action<input::Enter>(secondary); }

}  // namespace kit
