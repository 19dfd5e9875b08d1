#pragma once
// What desk-workspace calls and reads of the rename card: its save with the
// text given (`call rename_save TEXT`, the rest of the line), and the card in
// the `state` read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::renames {

void add_rename_seams(workspace::api::seams::Host& s);

}  // namespace varlith::renames
