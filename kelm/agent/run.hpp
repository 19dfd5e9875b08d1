#pragma once

#include <string>
#include <vector>

namespace kelm::agent {

// The background agent's whole life (`kelm __agent <args>`): starts the
// session, ttyd and the server, then waits for the end of the share. Gives
// the process's exit code.
int Run(const std::vector<std::string>& args);

// VARLITH_TELEMETRY, trimmed and in any case, is 0, no, off or false.
bool TelemetryOff();

}  // namespace kelm::agent
