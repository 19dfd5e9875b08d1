#pragma once
// The account's copy of the ten terminal keys on the control plane: the
// section a push sends, the reading of an answer, and the two exchanges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/error.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/state/settings.hpp"

namespace varlith::core {

using TerminalSyncSettings = state::TerminalSettings;

struct AccountSettings {
  std::optional<std::int64_t> updated_at;  // present: the account holds settings
  TerminalSyncSettings terminal;
  bool has_themes = false;  // the section names `themes` at all
};

TerminalSyncSettings default_terminal_sync_settings();
// Each key taken on its own; a missing, mistyped or out-of-range one keeps
// its default.
TerminalSyncSettings terminal_settings_from_json(const json::Value& v);
// "bad settings from the control plane" over the reason for a wrong shape.
Result<AccountSettings> decode_account_settings(const json::Value& v);
// The terminal section, its ten keys in wire order, compact.
std::string account_settings_body(const TerminalSyncSettings& s);
Result<AccountSettings> read_account_settings(const HttpResponse& r);
Task<Result<AccountSettings>> pull_account_settings();
Task<Result<AccountSettings>> send_account_settings(TerminalSyncSettings s);

}  // namespace varlith::core
