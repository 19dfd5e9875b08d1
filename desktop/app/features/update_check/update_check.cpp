#include "desktop/app/features/update_check/update_check.hpp"

#include <algorithm>
#include <type_traits>

#include "desktop/core/changelog.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::app_update {

namespace kc = varlith::core;

ChipText chip_text(const AppUpdate& u) {
  ChipText out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Available>) out = {"Update to " + s.version, "", ChipText::Tone::accent};
        else if constexpr (std::is_same_v<S, Required>)
          out = {"Update required: " + s.version, s.reason, ChipText::Tone::error};
        else if constexpr (std::is_same_v<S, Updating>) out.text = "Updating… " + s.phase;
        else if constexpr (std::is_same_v<S, UpToDate>) out.text = "Up to date";
        // The machine menu's words for the same state of a machine's kelm.
        else if constexpr (std::is_same_v<S, NotConfigured>) out.text = "Updates are not configured";
        else if constexpr (std::is_same_v<S, Failed>) out = {"Update failed", s.error, ChipText::Tone::error};
      },
      u);
  return out;
}

std::optional<bool> version_is_newer(std::string_view running, std::string_view seen) {
  auto a = kc::parse_release_version(running), b = kc::parse_release_version(seen);
  if (!a || !b) return std::nullopt;
  return *a > *b;
}

namespace {

// A version text is a line; a nudge a small record. Anything longer is not
// what the server is meant to hold.
constexpr std::uint64_t kVersionLimit = 64;
constexpr std::uint64_t kNudgeLimit = 64 * 1024;

kc::Task<kc::Result<std::string>> read_version(bool rc) {
  auto u = kc::download_url(rc ? "apps/desktop/rc/version.txt" : "apps/desktop/latest/version.txt");
  if (!u) co_return kc::fail(u.error());
  kc::HttpRequest rq;
  rq.url = std::move(*u);
  rq.body_limit = kVersionLimit;
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(r.error());
  // A redirect is an answer like any other outside 2xx: never followed.
  if (r->status < 200 || r->status > 299) co_return kc::fail(kc::status_error(r->status));
  if (r->body_error) co_return kc::fail(*r->body_error);
  std::string text(kc::trim_unicode_space(kc::utf8_lossy(r->body)));
  if (!kc::parse_release_version(text)) co_return kc::fail(kc::not_a_version(text));
  co_return text;
}

kc::Task<kc::feeds::Nudge> read_nudge() {
  auto u = kc::download_url("apps/desktop/latest/nudge.json");
  if (!u) co_return kc::feeds::Nudge{};
  kc::HttpRequest rq;
  rq.url = std::move(*u);
  rq.body_limit = kNudgeLimit;
  auto r = co_await kc::http_send(std::move(rq));
  if (!r || r->body_error) co_return kc::feeds::Nudge{};
  co_return kc::answers::nudge_answer(r->status, r->body);
}

}  // namespace

kc::Task<UpdateCheckResult> update_check_job(bool rc) {
  // Each read awaited on its own line: g++ 12 mislays temporaries of a
  // co_await inside a braced initializer.
  kc::Result<std::string> version = co_await read_version(rc);
  kc::feeds::Nudge nudge = co_await read_nudge();
  co_return UpdateCheckResult{std::move(version), std::move(nudge)};
}

std::chrono::seconds update_check_wait(std::uint32_t failures) {
  static constexpr int hours[] = {1, 1, 2, 4, 6};
  return std::chrono::hours(hours[std::min<std::uint32_t>(failures, 4)]);
}

kc::Task<kc::Result<std::vector<kc::feeds::Release>>> changelog_task(bool rc) {
  auto u = kc::download_url(rc ? "changelog/desktop-rc.json" : "changelog/desktop.json");
  if (!u) co_return kc::fail(u.error());
  co_return co_await kc::fetch_changelog(std::move(*u));
}

}  // namespace varlith::app_update
