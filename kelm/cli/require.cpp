/*
 * Ends the process itself when no share runs, so callers never handle an empty record.
 */
#include "kelm/cli/require.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelm::cli {

state::Agent requireAgent() {
  if (auto a = state::Running()) return *a;
  std::fprintf(stderr, "\x1b[31mnot sharing\x1b[0m — run \x1b[2mkelm\x1b[0m first\n");
  std::exit(1);
}

}  // namespace kelm::cli
