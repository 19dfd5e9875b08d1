// A development build carries no pack: the entry then takes the programs from
// a source checkout (ApplyDev).

#include "kelm/runtime/runtime.hpp"

namespace kelm::runtime {

Embedded embedded() { return {}; }

}  // namespace kelm::runtime
