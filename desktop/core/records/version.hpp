/*
 * Decodes an agent's self-description into one Version record, with nested records for uploads and
 * upgrades. The structs hold the defaults and the json::Decl tables below tie each JSON key to its
 * member. No key in the three tables is required, so the defaults decide what a short answer
 * means. Callers test the levels before using a feature, as ask_pending_restore does with restore.
 */
#pragma once
// What an agent is and can do: the answer of GET /api/version. A missing key
// means the agent does not offer the thing, so an older agent never fails it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::version {

// The flags are separate answers: available and can are decoded independently, so one may be true
// while the other is false.
struct UpgradeInfo {
  std::string latest;
  bool available = false, can = false;
  std::string why, detail;
  bool running = false;
};

struct Upload {
  // 0 when the key is missing, so a reader can't take 0 alone as a limit the agent stated.
  std::uint64_t max = 0;   // bytes
  std::uint32_t days = 0;  // 0: kept without limit
  bool paste = false;
};

// Feature levels are u32: 0 for "not offered", higher for later forms.
struct Version {
  std::string mux;
  bool persistent = false;
  std::string muxSocket, hostname, slug;
  std::uint32_t close = 0;
  // Kept as an undecoded JSON value, so its inner shape can vary without failing the whole record.
  std::optional<json::Value> os;
  std::uint32_t ptys = 0, agentWatch = 0, chat = 0;
  std::vector<std::string> chatAgents;
  std::uint32_t streamWs = 0, docs = 0;
  // Empty when the key is absent, which differs from a present object whose members are all at
  // their defaults. The same holds for upgrade.
  std::optional<Upload> upload;
  std::uint32_t chatSubagents = 0, adopt = 0, paneHistory = 0, worktrees = 0, vault = 0, uiMode = 0, git = 0,
                remoteWorkers = 0;
  // A text for people, quoted in log lines; what the agent can do is read from the levels, not
  // worked out from this.
  std::string version;
  std::uint32_t orchEvents = 0;
  std::optional<UpgradeInfo> upgrade;
  // While restore is 0, ask_pending_restore sends no request and reports nothing pending.
  std::uint32_t handover = 0, restore = 0, usageGuard = 0, actionsBoard = 0, actionsBoards = 0, adoptBrief = 0;
};

}  // namespace varlith::core::version

namespace varlith::core::json {

template <>
struct Decl<version::UpgradeInfo> {
  using U = version::UpgradeInfo;
  static constexpr std::string_view name = "UpgradeInfo";
  static constexpr auto fields =
      std::tuple{field("latest", &U::latest), field("available", &U::available), field("can", &U::can),
                 field("why", &U::why),       field("detail", &U::detail),       field("running", &U::running)};
};
template <>
struct Decl<version::Upload> {
  using U = version::Upload;
  static constexpr std::string_view name = "Upload";
  static constexpr auto fields = std::tuple{field("max", &U::max), field("days", &U::days), field("paste", &U::paste)};
};
template <>
struct Decl<version::Version> {
  using V = version::Version;
  static constexpr std::string_view name = "Version";
  // Keys are spelled exactly like the members. A new member of Version needs an entry here too, or
  // it keeps its default whatever the agent sends.
  static constexpr auto fields = std::tuple{
      field("mux", &V::mux),
      field("persistent", &V::persistent),
      field("muxSocket", &V::muxSocket),
      field("hostname", &V::hostname),
      field("slug", &V::slug),
      field("close", &V::close),
      field("os", &V::os),
      field("ptys", &V::ptys),
      field("agentWatch", &V::agentWatch),
      field("chat", &V::chat),
      field("chatAgents", &V::chatAgents),
      field("streamWs", &V::streamWs),
      field("docs", &V::docs),
      field("upload", &V::upload),
      field("chatSubagents", &V::chatSubagents),
      field("adopt", &V::adopt),
      field("paneHistory", &V::paneHistory),
      field("worktrees", &V::worktrees),
      field("vault", &V::vault),
      field("uiMode", &V::uiMode),
      field("git", &V::git),
      field("remoteWorkers", &V::remoteWorkers),
      field("version", &V::version),
      field("orchEvents", &V::orchEvents),
      field("upgrade", &V::upgrade),
      field("handover", &V::handover),
      field("restore", &V::restore),
      field("usageGuard", &V::usageGuard),
      field("actionsBoard", &V::actionsBoard),
      field("actionsBoards", &V::actionsBoards),
      field("adoptBrief", &V::adoptBrief)};
};

}  // namespace varlith::core::json
