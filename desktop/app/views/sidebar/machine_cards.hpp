#pragma once
// The pieces of a machine's card in the sidebar: its system logo, the QR
// and rename buttons of its header, its row of view buttons, and the two
// button builders the sidebar and its cards share.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/sidebar/agent_tree_rows.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::sidebar {

// A plain text button of the sidebar; the caller adds its click.
ui::Element sidebar_button(std::string id, std::string label, const Palette& p);
// A sidebar card's button: filled in the accent colour when primary.
struct CardColors {
  Hsla background, border, hover, text, accent;
};
ui::Element card_button(std::string id, std::string label, bool primary, const CardColors& c);

// The machine's system logo at a place ("side", "status", "pop"): id
// "os-{place}-{slug}" ("local" for this machine).
ui::Element machine_os_logo(const workspace::model::Machines& machines, const SavedTarget& machine,
                            std::string_view local_slug, Hsla color, std::string_view place);

// The header's buttons; a press or click on them never folds the machine.
// "qr": this machine's join link. "qr-{slug}": another machine's page.
ui::Element render_qr_button(const HostRunner& run, const Palette& p);
ui::Element render_machine_qr_button(const HostRunner& run, std::string slug, std::string name, const Palette& p);
// "rename-{key}", the key "local" for this machine, else the slug.
ui::Element render_rename_machine_button(const HostRunner& run, const std::string& key, std::string slug,
                                         std::string current, const Palette& p);

// The row of view buttons under an unfolded machine: "Doc" when this
// machine has a documents index, else "Documents"; "Metrics"; "Agents".
ui::Element render_machine_items(const HostRunner& run, const SavedTarget& machine, bool docs_index,
                                 const Palette& p);

}  // namespace varlith::sidebar
