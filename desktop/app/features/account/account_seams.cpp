/*
 * Adds one callback to the seams host that writes the account's sign-in state and the window's QR
 * card into a JSON state object, with null for what is absent.
 */
#include "desktop/app/features/account/account_seams.hpp"

#include "desktop/app/shell/icons.hpp"

namespace varlith::accounts {

using nlohmann::ordered_json;

void add_account_seams(workspace::api::seams::Host& s) {
  // The callback keeps a reference to the host, so the host must outlive its own state list's use.
  s.state.push_back([&s](ordered_json& state) {
    auto* services = s.services();
    const auto* model = s.model();
    // Without services or a model the account's keys are left out altogether, not written as null.
    if (!services || !model) return;
    auto account = services->account();
    ordered_json qr = nullptr;
    if (const auto& q = model->cards.read(s.app).qr)
      qr = {{"name", q->name},
            {"link", q->link ? ordered_json(*q->link) : ordered_json(nullptr)},
            {"message", q->message},
            {"width", q->link ? encode_qr(*q->link).width : 0}};
    state["sign_in_note"] = account.sign_in_note ? ordered_json(*account.sign_in_note) : ordered_json(nullptr);
    state["qr"] = qr;
    state["sign_in"] = account.sign_in ? ordered_json(account.sign_in->user_code) : ordered_json(nullptr);
    state["signed_in_as"] = account.signed_in_as ? ordered_json(*account.signed_in_as) : ordered_json(nullptr);
  });
}

}  // namespace varlith::accounts
