#pragma once
// The account's side of a window: the device sign-in and the card that
// shows its code, the answers of the machines refresh, signing out, renaming
// a machine on the account and another machine's QR link.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/signin.hpp"

namespace varlith::workspace {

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
