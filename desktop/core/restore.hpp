#pragma once
// The desktop's client of a machine's restore offer on /api/restore: the
// snapshot that waits, answering it, and asking until a running restore ends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "desktop/core/api.hpp"
#include "desktop/core/json/record.hpp"

namespace varlith::core {

inline constexpr std::string_view kRestoreTarget = "kelm_core::restore";

struct PendingInfo {
  std::string id;
  std::int64_t taken = 0, first = 0;
  std::vector<std::string> sessions;
  std::uint32_t windows = 0, panes = 0;
  std::unordered_map<std::string, std::uint32_t> agents;
  std::uint32_t resumes = 0, typed = 0;
  std::vector<std::string> runs;
};
// A snapshot counts only with an id and sessions.
bool pending_counts(const PendingInfo& p);

struct PendingRestore {
  std::optional<PendingInfo> pending;
  bool restoring = false;
};

struct RestoreDone {
  std::string action, id;
  std::vector<std::string> sessions, skipped;
  std::uint32_t windows = 0, panes = 0, resumed = 0, waiting = 0, noRecord = 0;
};

namespace restore_outcome {
struct Done {
  RestoreDone done;
};
// The snapshot answered is no longer the one that waits; this one does now.
struct Conflict {
  std::optional<PendingInfo> pending;
};
}  // namespace restore_outcome
using RestoreOutcome = std::variant<restore_outcome::Done, restore_outcome::Conflict>;

// A GET /api/restore body; "GET /api/restore did not answer with JSON" over
// the decoder's error.
Result<PendingRestore> get_restore_state(std::string_view body);
// A POST /api/restore answer by its status.
Result<RestoreOutcome> run_restore(std::uint16_t status, std::string_view body);
// {"action","id"}, in that order.
std::string restore_body(std::string_view action, std::string_view id);
Task<Result<RestoreOutcome>> post_restore(ApiTarget t, std::string action, std::string id);
// One GET /api/restore, asked again every 500 ms while a restore runs, up
// to the wait. An agent without the restore level is not asked.
Task<Result<PendingRestore>> ask_pending_restore(ApiTarget t, version::Version v, std::chrono::milliseconds wait);
std::unordered_set<std::string> collect_session_names(std::vector<mux::SessionInfo> sessions);

}  // namespace varlith::core

namespace varlith::core::json {
template <>
struct Decl<varlith::core::PendingInfo> {
  using P = varlith::core::PendingInfo;
  static constexpr std::string_view name = "PendingInfo";
  static constexpr auto fields = std::tuple{
      field("id", &P::id),           field("taken", &P::taken),     field("first", &P::first),
      field("sessions", &P::sessions), field("windows", &P::windows), field("panes", &P::panes),
      field("agents", &P::agents),   field("resumes", &P::resumes), field("typed", &P::typed),
      field("runs", &P::runs)};
};
template <>
struct Decl<varlith::core::PendingRestore> {
  using P = varlith::core::PendingRestore;
  static constexpr std::string_view name = "PendingRestore";
  static constexpr auto fields = std::tuple{field("pending", &P::pending), field("restoring", &P::restoring)};
};
template <>
struct Decl<varlith::core::RestoreDone> {
  using D = varlith::core::RestoreDone;
  static constexpr std::string_view name = "RestoreDone";
  static constexpr auto fields = std::tuple{
      field("action", &D::action),     field("id", &D::id),       field("sessions", &D::sessions),
      field("skipped", &D::skipped),   field("windows", &D::windows), field("panes", &D::panes),
      field("resumed", &D::resumed),   field("waiting", &D::waiting), field("noRecord", &D::noRecord)};
};
}  // namespace varlith::core::json
