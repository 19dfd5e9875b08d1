#pragma once
// This machine's saved window layouts (layouts.json), as the window last
// read or wrote them.

#include "desktop/core/layouts.hpp"

namespace varlith::workspace::model {

struct SavedLayouts {
  varlith::core::Layouts saved_layouts;
};

}  // namespace varlith::workspace::model
