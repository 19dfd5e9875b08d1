#pragma once
// The account's side of a window, what needs no window: a machine's slug as
// an address segment and its control-plane page, a machine's new name as it
// is sent and the rename's request, and the QR card of this machine made
// whole from its tunnel's answer. The workspace's steps run them.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/model/cards.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/task.hpp"

namespace varlith::accounts {

// The slug as one path segment of the control plane's addresses; none for
// a slug that names no machine ("", "." or "..").
std::optional<std::string> machine_slug_segment(std::string_view slug);
// "{base}/m/{slug}": the base without its trailing "/"s, the slug as one
// segment; none when the slug names no machine.
std::optional<std::string> machine_page_link(std::string_view base, std::string_view slug);
// A machine's new name as it is sent: without control characters (C0, C1,
// DEL) and without white space around it.
std::string clean_machine_name(std::string_view name);

// PATCH <control>/api/machines/<slug> with {"name": …}, null for none (the
// machine shows its host name again); the renamed machine.
varlith::core::Task<varlith::core::Result<varlith::core::machines::Machine>> rename_machine_job(
    std::string slug, std::optional<std::string> name);

// The QR card of this machine, made whole from its tunnel's answer.
workspace::model::QrCard qr_card_of(std::string name, const workspace::model::JoinAnswer& a);
// The QR card over the window; none closes it.
void set_qr_card(ui::App& app, const workspace::model::Model& m, std::optional<workspace::model::QrCard> card);
// The person's answer on the QR card: "close" closes it; whether it did.
bool answer_qr_card(ui::App& app, const workspace::model::Model& m, std::string_view answer);

}  // namespace varlith::accounts
