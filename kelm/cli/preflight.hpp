#pragma once
// Proof that the runtime's programs run here before a share is started.

#include <chrono>
#include <string>

#include "kelm/base/error.hpp"

namespace kelm::cli {

Result<> preflight(std::chrono::milliseconds limit);
Result<> checkTtydAt(const std::string& ttyd, std::chrono::milliseconds limit);
// Runs another copy's own check (`<path> __preflight`).
Result<> preflightOf(const std::string& path);
// The error of a copy that predates `__preflight`; compared by identity.
const Error& ErrNoSelfCheck();
// `kelm __preflight`: prints "ok <version>" or the failure; gives the exit code.
int preflightCommand();

}  // namespace kelm::cli
