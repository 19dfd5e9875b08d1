#pragma once
// The account: sign-in and tokens (auth.hpp), the control plane (control.hpp),
// the control plane's address, a machine's slug in its link, and the note left
// when the control plane took this machine off the account.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/account/auth.hpp"
#include "kelm/account/control.hpp"

namespace kelm::account {

// VARLITH_CONTROL when set and not empty, else the build's control plane
// (empty when the build names none: the account's features then say so).
std::string ControlBase();
// The slug of a machine link (<base>/m/<slug>), or empty.
std::string SlugOf(std::string_view link);
// The time in <home>/signed-out; none when missing or not a time.
std::optional<std::chrono::system_clock::time_point> SignedOutAt();
void ClearSignedOut();
// An RFC 3339 time ("2026-03-07T09:05:00Z", "...+01:00", fractions allowed).
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace kelm::account
