#pragma once
// The account behind a coding agent's login, reduced to what may leave the
// machine: a one-way id, a masked address and the plan's name.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/files.hpp"

namespace kelm::usage {

struct AccountInfo {
  std::string id;     // 16 hex digits of accountID
  std::string label;  // masked e-mail address; may be empty
  std::string plan;   // the plan's display name; may be empty
  bool operator==(const AccountInfo&) const = default;
};
Json toJSON(const AccountInfo& a);
std::optional<AccountInfo> accountFromJSON(const Json& j);

// The account of Claude Code's .claude.json (in configDir when given, else in home).
std::optional<AccountInfo> ClaudeAccount(const std::string& home, const std::string& configDir);
// The account of Codex's auth.json in its folder.
std::optional<AccountInfo> CodexAccount(const std::string& codexDir);

std::string MaskEmail(std::string_view email);
// The first 8 bytes of SHA-256 of the parts joined by zero bytes, as hex.
std::string accountID(std::initializer_list<std::string_view> parts);
std::string claudePlan(std::string_view orgType, std::string_view tier);
std::string codexPlan(std::string_view plan);

// The claims of an unsigned look at a three-part token: none when it does
// not split into three or its middle part does not decode. The signature is
// not checked; callers use the claims only to label and time.
std::optional<Json> tokenClaims(std::string_view token);
// The member of the claims where ChatGPT keeps its account and plan.
inline constexpr const char* kCodexAuthClaim = "https://api.openai.com/auth";

}  // namespace kelm::usage
