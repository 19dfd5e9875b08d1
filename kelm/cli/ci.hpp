#pragma once
// `kelm ci`: the GitHub Actions runs of the checked-out commit, and one job's
// steps and log.

#include "kelm/cli/words.hpp"

namespace kelm::cli {

int ciCommand(const Args& args);

}  // namespace kelm::cli
