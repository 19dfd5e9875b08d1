#pragma once
// The status bar's pieces as every main window hosts them: the usage area
// with its pop-up (left), then the PTY warning, the usage guard and the
// memory (right). Each reads the window's services and model on every
// frame; the usage area keeps whether its pop-up is open.

#include "desktop/app/workspace/api/status_item.hpp"

namespace varlith::status {

void register_status_items(ui::App& app);

// Whether the usage area's pop-up is open, for a piece made by
// register_status_items (false for any other).
bool usage_popup_open(const workspace::api::StatusItem& item);

}  // namespace varlith::status
