#pragma once

#include "kelm/state/state.hpp"

namespace kelm::cli {

// The running share's record; when none runs, says so and exits with 1.
state::Agent requireAgent();

}  // namespace kelm::cli
