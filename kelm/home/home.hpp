#pragma once
// Where kelm keeps every file of its own. Read afresh on every call: nothing
// caches it, so a process that changes VARLITH_HOME sees the change at once.

#include <string>

namespace kelm::home {

// VARLITH_HOME when set and not empty (unchanged), else $HOME/.varlith, else
// .varlith under the working folder. Never creates the folder.
std::string Dir();

}  // namespace kelm::home
