#pragma once
// What desk-workspace reads of the account: who is signed in, the device
// sign-in's code and note, and the QR card over the window, in the `state`
// read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::accounts {

void add_account_seams(workspace::api::seams::Host& s);

}  // namespace varlith::accounts
