#pragma once
// What desk-workspace reads of the restore prompt: the card shown and the
// machines waiting behind it, in the `state` read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::restores {

void add_restore_seams(workspace::api::seams::Host& s);

}  // namespace varlith::restores
