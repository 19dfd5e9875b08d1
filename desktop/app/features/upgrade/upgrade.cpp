/*
 * Holds the window-free half of updating kelm on a machine: jobs that talk to its agent, and plain
 * functions that turn the answers into states and sentences. `upgrade_request_job` sends the
 * request and `upgrade_request_outcome` decides whether it ends there or is watched. A watch polls
 * with `upgrade_status_job`, paced by `upgrade_watch_period` and `upgrade_poll_fresh`. Nothing is
 * kept between calls: the time, the miss count and the earlier info are passed in by the caller.
 */
#include "desktop/app/features/upgrade/upgrade.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/core/api.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::upgrades {

namespace kc = varlith::core;
namespace us = model::upgrade_state;
using kc::Connector;
using kc::Result;
using kc::answers::UpgradeStarted;
using kc::answers::UpgradeStatus;
using kc::state::SavedTarget;

namespace {

bool remote(const kc::state::SavedTarget& m) { return std::holds_alternative<kc::state::RemoteTarget>(m); }

}  // namespace

// The answer's numeric flags become booleans, except `vault`, which stays a number that
// `upgrade_watch_period` compares with 0.
model::MachineUpdateInfo info_of_answer(const kc::version::Version& v) {
  model::MachineUpdateInfo i;
  i.version = v.version;
  i.upgrade = v.upgrade;
  i.handover = v.handover != 0;
  i.adoptBrief = v.adoptBrief != 0;
  i.worktree = v.worktrees != 0;
  i.vault = v.vault;
  return i;
}

bool looks_different(const model::MachineUpdateInfo& a, const model::MachineUpdateInfo& b) {
  if (a.version != b.version || a.adoptBrief != b.adoptBrief || a.worktree != b.worktree) return true;
  // Past this line both sides have upgrade info or both lack it, so testing `a` alone is enough
  // before the two are dereferenced.
  if (a.upgrade.has_value() != b.upgrade.has_value()) return true;
  if (!a.upgrade) return false;
  return a.upgrade->latest != b.upgrade->latest || a.upgrade->can != b.upgrade->can ||
         a.upgrade->available != b.upgrade->available;
}

kc::Task<Result<kc::version::Version>> machine_version_job(Connector c) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::get_version(std::move(*t));
}

// A known `why` wins over `detail`; the detail is shown only for a `why` not listed here, and the
// general advice only when that is empty too.
std::string cannot_update_text(std::string_view why, std::string_view detail) {
  if (why == "dev") return "A development build — update it on the machine";
  if (why == "pinned") return "Pinned to this version on the machine (KELM_VERSION)";
  if (why == "homebrew") return "Installed with Homebrew — on the machine: brew upgrade kelm, then kelm restart";
  if (why == "fallback")
    return "Running an earlier version after a failed start — on the machine: kelm rollback or kelm upgrade";
  if (why == "signed-out")
    return "Not signed in, so its address is the only way in — update it on the machine: kelm upgrade";
  if (why == "app-bundle")
    return "The kelm inside the Varlith app, which updates it — on that machine: Varlith → Check for Updates…";
  if (!detail.empty()) return std::string(detail);
  return "Update kelm on the machine: kelm upgrade";
}

UpgradeState failed_upgrade_state(const UpgradeStatus& a, UpgradeTime now) {
  if (!a.why.empty()) return us::Cannot{!a.reason.empty() ? a.reason : cannot_update_text(a.why, a.detail), now};
  // kelm writes `reason`; `error` is read as well, from older agents.
  std::string message = !a.reason.empty() ? a.reason : !a.error.empty() ? a.error : "the update stopped";
  // For example, the reason "disk full" with a version gives "disk full · still running" followed
  // by that version's label; without a version the message stays "disk full".
  if (!a.version.empty()) message = fmt::format("{} · still running {}", message, model::version_label(a.version));
  return us::Failed{std::move(message), now};
}

RequestOutcome upgrade_request_outcome(const Result<UpgradeStarted>& answer, std::string_view requested,
                                       UpgradeTime now) {
  if (!answer) return us::Failed{"Could not reach it: " + answer.error().chain(), now};
  const UpgradeStatus& a = answer->record;
  switch (answer->status) {
    // The agent's own target comes first, since it may differ from the version asked for; the
    // requested one fills in when the answer names none.
    case 202: return WatchUpgrade{!a.to.empty() ? a.to : std::string(requested)};
    case 404:
    case 405: return us::Failed{std::string(kTooOld), now};
    case 409: return us::Cannot{cannot_update_text(a.why, a.detail), now};
    case 429:
      // The wait shown is at least 30 s: a `retryAfter` of 0 or 12 reads as 30, one of 90 as 90.
      return us::Failed{fmt::format("Updated a moment ago: try again in {} s", std::max<std::uint64_t>(30, a.retryAfter)),
                        now};
    default:
      // A 200 included: only an accepted request is followed.
      return us::Failed{!a.error.empty() ? a.error : fmt::format("kelm answered HTTP {}", answer->status), now};
  }
}

// ---- Jobs

kc::Task<Result<UpgradeStarted>> upgrade_request_job(Connector c) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  auto rq = kc::build_api_request("POST", *t, "/api/upgrade");
  rq.headers.emplace_back("accept", "application/json");
  rq.headers.emplace_back("content-type", "application/json");
  rq.body = "{}";
  rq.timeout = std::chrono::seconds(20);
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(r.error());
  if (r->body_error) co_return kc::fail(*r->body_error);
  // The status is passed on unjudged, unlike in `upgrade_status_job`, because
  // `upgrade_request_outcome` gives 404, 405, 409 and 429 meanings of their own.
  co_return kc::answers::upgrade_post_answer(r->status, r->body);
}

kc::Task<Result<UpgradeStatus>> upgrade_status_job(Connector c, bool fresh) {
  auto t = co_await kc::connect_target(c, fresh);
  if (!t) co_return kc::fail(t.error());
  auto rq = kc::build_api_request("GET", *t, "/api/upgrade");
  rq.headers.emplace_back("accept", "application/json");
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(r.error());
  // Tested before the body, so a refusal is reported by its status even when its body could not be
  // read in full.
  if (r->status < 200 || r->status > 299) co_return kc::fail(kc::status_error(r->status));
  if (r->body_error) co_return kc::fail(*r->body_error);
  auto s = kc::answers::parse_upgrade_status(r->body);
  // The parser's text is wrapped as the cause, so the error chain tells an unreadable answer from
  // a machine that did not reply.
  if (!s) co_return kc::fail(kc::error_with_cause("error decoding response body", kc::Error{s.error().text(), {}, {}}));
  co_return std::move(*s);
}

std::vector<kc::feeds::Release> releases_for_upgrade(const std::vector<kc::feeds::Release>& feed,
                                                     std::string_view from, std::string_view to) {
  // Only releases that read as versions are listed: they are what is sorted.
  std::vector<kc::feeds::Release> kept;
  for (auto& r : kc::releases_between(feed, from, to))
    if (kc::parse_release_version(r.version)) kept.push_back(r);
  // The comparison dereferences the parsed versions without a test, which holds only because the
  // loop above dropped those that do not parse. Releases that compare equal keep their order in
  // the feed.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return *kc::parse_release_version(a.version) > *kc::parse_release_version(b.version);
  });
  return kept;
}

// A missing address, a failed fetch and a range without releases all end in the same empty list,
// so the caller cannot tell them apart and an update never fails over its changelog.
kc::Task<std::vector<kc::feeds::Release>> upgrade_changelog_job(std::string from, std::string to) {
  auto u = kc::download_url("changelog/kelm.json");
  if (!u) co_return std::vector<kc::feeds::Release>{};
  auto feed = co_await kc::fetch_changelog(std::move(*u));
  if (!feed) co_return std::vector<kc::feeds::Release>{};
  co_return releases_for_upgrade(*feed, from, to);
}

std::uint32_t upgrade_watch_period(const model::MachineUpdateInfo* info) {
  // Without info on the machine the shorter period applies.
  return info && info->vault != 0 ? 15 : 5;
}

bool upgrade_poll_fresh(const SavedTarget& machine, std::uint32_t misses, std::uint32_t period) {
  // The test for 0 is needed because 0 % period is 0 as well, which would ask for a fresh target
  // before any poll was missed. With a period of 5, fresh targets come at 5, 10 and 15 misses. The
  // period must not be 0; `upgrade_watch_period` gives 5 or 15.
  return remote(machine) && misses != 0 && misses % period == 0;
}

}  // namespace varlith::upgrades
