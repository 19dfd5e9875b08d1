#pragma once
// What desk-workspace calls and reads of the project flow: a session's end
// as the window asks it first (`call end_session MACHINE SESSION`), and the
// runs archived in the `state` read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::projects {

void add_project_seams(workspace::api::seams::Host& s);

}  // namespace varlith::projects
