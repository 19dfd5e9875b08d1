#pragma once
// The repository a window's folder is checked out from: read from the
// checkout's git metadata (no git program runs), cached for 30 s per folder,
// with a register of the owners seen lately for the avatar service.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/mux/records.hpp"

namespace kelm::mux {

inline constexpr std::string_view kGitHubHost = "github.com";

// The forge of a GitHub or gitlab remote URL; none for any other.
std::optional<Forge> ParseForge(std::string_view url);
// The forge of the checkout holding the folder (noted as seen), or none.
std::optional<Forge> ForgeOf(const std::string& folder);
// Whether the owner key (any case) was noted less than 24 hours ago.
bool ForgeSeen(std::string_view key);

// A folder's repository as the cache holds it.
struct repoEntry {
  std::string repo;  // GitHub owner/name, or ""
  std::optional<Forge> forge;
  std::chrono::system_clock::time_point at;
};

repoEntry originOf(const std::string& folder);
// The config file of the checkout holding folder, or "".
std::string gitConfig(const std::string& folder);
// The config file a .git file (worktree, submodule) points to, or "".
std::string linkedConfig(const std::string& folder, const std::string& gitFile);
// The url of remote "origin" in a git config file, or "".
std::string originURL(const std::string& configFile);
void noteForge(const Forge& forge);

namespace internal {
// GitHub owner/name of a remote URL, or "".
std::string githubRepo(std::string_view url);
// The clocked forms, so tests can move time.
repoEntry originOfAt(const std::string& folder, std::chrono::system_clock::time_point now);
void noteForgeAt(const Forge& forge, std::chrono::system_clock::time_point now);
bool forgeSeenAt(std::string_view key, std::chrono::system_clock::time_point now);
void resetRepoCaches();
}  // namespace internal

}  // namespace kelm::mux
