#pragma once
// The cards drawn over the window: the restore prompt of sessions from
// before, the QR link of a machine's shell, the project, rename and upgrade
// cards. Drawing keeps no state: each card is given its record and what its
// buttons do; the modals (register_cards) read the records from the model
// and send the answers to the window's services.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/cards.hpp"
#include "desktop/app/model/project_card.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/small.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/kit/layer.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::cards {

// ---- What the window's cards share

// The dark layer over the whole window that takes every press (and hands
// it to `press`), the card's box, which keeps its presses from the layer,
// and the small text buttons.
using kit::card_layer;
ui::Element card_box(std::string id, float width, const Palette& p);
ui::Element card_chip(std::string id, std::string label, Hsla text, Hsla border);

using Action = std::function<void(ui::EventContext&)>;

// ---- The restore card

namespace model = varlith::workspace::model;
namespace prompt_status = model::prompt_status;
using model::PromptStatus;
using RestoreCard = model::RestoreCard;

// "Mar 5, 14:30" in the local time zone, English month names; none for a
// time of 0 or less or one that does not convert.
std::optional<std::string> last_seen_text(std::int64_t taken_ms);
struct RestoreCardText {
  std::string title, body;
  std::vector<std::pair<std::string, std::string>> rows;
  std::optional<std::string> names, notice;
  // The status block: its sentence; the buttons' ids with their labels.
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> buttons;
};
RestoreCardText restore_card_text(const RestoreCard& card);

// Restore and Try again, Start fresh, and Enter (which the host takes only
// while the card asks); the focus the card tracks.
struct RestoreActions {
  Action restore, decline, enter;
  ui::FocusHandle focus;
};
ui::Element render_restore_card(const RestoreCard& card, const Palette& p, RestoreActions actions);

// ---- The QR link card, with the code of its link.

using QrCard = model::QrCard;
ui::Element render_qr_card(const QrCard& q, const QrCells& code, const Palette& p, Action close);

// ---- The project card: one project file's save, archive or open

// One line of the card; a member row of an open carries its outcome's tag.
struct ProjectLine {
  std::string text;
  std::optional<std::string> tag;
  std::string kind;  // the outcome's kind name for the tag's colour
};
struct ProjectCardText {
  std::string state;  // "confirm", "folders", "busy", "saved", "opened", "notice"
  std::string title;
  std::vector<ProjectLine> lines;
  // The conversations checkbox (Confirm only): whether it is ticked.
  std::optional<bool> conversations;
  // The lines drawn under the checkbox.
  std::vector<std::string> after;
  std::vector<std::pair<std::string, std::string>> buttons;  // id, label
};
ProjectCardText project_card_text(const model::ProjectCardState& card,
                                  const std::vector<varlith::core::machines::Machine>& machines);

// The small clickable chip every card button is built from.
ui::Element text_chip(std::string id, std::string label, const Palette& p);

struct ProjectActions {
  // By button id (project-cancel, project-ok, project-go, project-folder,
  // project-reveal, project-conversations).
  std::function<void(const std::string& id, ui::EventContext&)> click;
  // Escape and Enter on the card.
  std::function<void(bool enter, ui::EventContext&)> key;
  ui::FocusHandle focus;
};
ui::Element render_project_card(const ProjectCardText& t, const Palette& p, ProjectActions actions);
// ---- The rename card: a machine's name on the account, or a tmux window's.

struct RenameCardView {
  bool machine = false;
  std::optional<std::string> error;
  bool saving = false;
};
// Cancel (and a left press on the layer), Save, and, for a machine only,
// Use hostname.
struct RenameActions {
  Action cancel, save, use_hostname;
};
ui::Element render_rename_card(const RenameCardView& card, const ui::Entity<kit::TextInput>& input,
                               ui::AppWindow& window, const Palette& p, RenameActions actions);

// ---- The upgrade card: asks before kelm on a machine is updated, with what
// changed between its version and the target.

struct UpgradeCardView {
  const std::string& name;
  const std::string& target;
  const std::vector<varlith::core::feeds::Release>& releases;
  const std::set<std::string>& expanded;
};
// At most this many release blocks; a line counts the others.
inline constexpr std::size_t kUpgradeReleaseBlocks = 20;
// "Update kelm on {} to {}?", the version with one "v".
std::string upgrade_card_title(std::string_view name, std::string_view target);
// "… and {} older release{}" for the releases past the blocks; none when all show.
std::optional<std::string> older_releases_line(std::size_t releases);
// A release's toggle: "▾ 2 changes" or "▸ 1 change".
std::string changes_toggle_text(std::size_t changes, bool expanded);
struct UpgradeActions {
  Action go, cancel;
  std::function<void(const std::string& version, ui::EventContext&)> toggle;
  ui::FocusHandle focus;
};
ui::Element render_upgrade_card(const UpgradeCardView& card, const Palette& p, ui::AppWindow& window,
                                UpgradeActions actions);

// ---- The modals

// The cards that come with a window's start (the restore prompt, the QR
// link), then, registered after the composer so that they stand over it,
// the project, rename and upgrade cards.
void register_start_cards(ui::App& app);
void register_cards(ui::App& app);

}  // namespace varlith::cards
