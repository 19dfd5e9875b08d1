#pragma once
// The actions the ui-probe demos bind.
#include "desktop/ui/core/action.hpp"

UI_UNIT_ACTION(demo, NewSession)
UI_UNIT_ACTION(demo, NewNote)
UI_UNIT_ACTION(demo, InputCancel)
UI_UNIT_ACTION(demo, Dismiss)
