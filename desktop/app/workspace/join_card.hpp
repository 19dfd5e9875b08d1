#pragma once
// The cards the frame hosts over the window (desktop/app/views/cards): the
// QR link card's record kept by the workspace, and both cards drawn from the
// workspace's records with actions that change them.

#include <optional>

#include "desktop/app/views/cards/cards.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

using cards::JoinAnswer;
using cards::QrCard;
using cards::qr_card_of;

// Replaces the QR card and redraws.
void fill_qr_card(Workspace& ws, JoinAnswer a, Cx& cx);
// Each card over the window while one is open; none otherwise.
std::optional<ui::Element> render_qr_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window);
std::optional<ui::Element> render_rename_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window);
std::optional<ui::Element> render_restore_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window);

}  // namespace varlith::workspace
