#pragma once
// kelm project: save, archive, show and open project files.

#include "kelm/cli/words.hpp"

namespace kelm::cli {

int projectCommand(const Args& all);

}  // namespace kelm::cli
