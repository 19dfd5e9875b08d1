#pragma once
// run() for a caller that can be interrupted: besides at its deadline, the
// program's whole process group is killed as soon as a stop is asked, so
// that Ctrl-C ends a command at once and not when its program's limit runs out.

#include <stop_token>

#include "kelm/base/subprocess.hpp"

namespace kelm {

// As run(opts); a program ended by the stop has timed_out set, as one ended
// by its deadline has.
Result<RunResult> run(const RunOptions& opts, const std::stop_token& stop);

}  // namespace kelm
