#pragma once
// Where the multiplexer keeper keeps its snapshots; `kelm restore` reads the
// same folder.

#include <string>

#include "kelm/base/paths.hpp"
#include "kelm/home/home.hpp"

namespace kelm::agent {

inline std::string SnapshotDir() { return join_path(home::Dir(), "snapshots"); }

}  // namespace kelm::agent
