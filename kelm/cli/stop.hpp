#pragma once
// `kelm exit` (and `kelm stop`): ends the share of this machine.

#include "kelm/cli/words.hpp"

namespace kelm::cli {

int stop(const Args& args);
// Whether pid is still a route child (cloudflared, or kelm's relay or
// tailscale child), judged by its command line.
bool isTunnelChild(int pid);

}  // namespace kelm::cli
