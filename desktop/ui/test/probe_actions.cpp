// Linked as an object library: nothing names these registrations.
#include "desktop/ui/test/probe_actions.hpp"

UI_REGISTER_UNIT_ACTION(demo, NewSession);
UI_REGISTER_UNIT_ACTION(demo, NewNote);
UI_REGISTER_UNIT_ACTION(demo, InputCancel);
UI_REGISTER_UNIT_ACTION(demo, Dismiss);
