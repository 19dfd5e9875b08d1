#pragma once
// The account's side of a window: the device sign-in and the card that
// shows its code, the answers of the machines refresh, signing out, renaming
// a machine on the account and another machine's QR link.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/features/account/account.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/signin.hpp"

namespace varlith::workspace {

// What needs no window (desktop/app/features/account).
using accounts::clean_machine_name;
using accounts::machine_page_link;
using accounts::machine_slug_segment;
using accounts::rename_machine_job;

// The answer of the sign-in start: the verification page opened and the
// code shown until the poll ends; then the poll's answer taken in.
void show_sign_in_card(Workspace& ws, varlith::core::Result<varlith::core::signin::DeviceStart> r, Cx& cx);
void finish_sign_in(Workspace& ws, varlith::core::Result<varlith::core::Auth> r, Cx& cx);
// While no one is signed in: whether the control plane answers.
void apply_reachability(Workspace& ws, bool reachable, Cx& cx);
// After the sign-out job: no other machine's address or cookie kept, the
// settings sync restarted and the machines read again.
void finish_sign_out(Workspace& ws, Cx& cx);

// The rename card on a machine of the account, and the rename's answer.
void rename_machine(Workspace& ws, std::string slug, std::string current, Cx& cx);
void apply_machine_rename(Workspace& ws, varlith::core::Result<varlith::core::machines::Machine> r, Cx& cx);

// The QR card of another machine of the account: its control-plane page.
void show_machine_qr(Workspace& ws, const std::string& slug, const std::string& name, Cx& cx);

}  // namespace varlith::workspace
