#pragma once
// Release versions and the download server's changelog feeds: the one order
// every version comparison of the desktop uses, the feeds and the newest
// released kelm version, and the releases a list shows between two versions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/records/feeds.hpp"

namespace varlith::core {

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // None for a final release; a candidate sorts below the final release.
  std::optional<std::uint64_t> rc;

  friend std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.rc && b.rc) return *a.rc <=> *b.rc;
    if (a.rc) return std::strong_ordering::less;
    if (b.rc) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// The same without trimming: the text must be a release version as it stands
// (for a version that names a path or a file).
std::optional<ReleaseVersion> parse_exact_release_version(std::string_view text);
// "not a version: {}" with the text quoted.
Error not_a_version(std::string_view text);

// The download server's base: KELM_BASE_URL, else the build's default,
// without a trailing "/"; https, or http to this machine.
Result<std::string> download_base();
// Whether a download server is named at all (KELM_BASE_URL or the build's
// default): without one there is nothing to check, which is no failure.
bool download_server_named();
// The base joined with a path relative to it.
Result<Url> download_url(std::string_view path);

Task<Result<std::vector<feeds::Release>>> fetch_changelog(Url url);
// The desktop feed, with release candidates when `rc` is set.
JobReceiver<Result<std::vector<feeds::Release>>> changelog_job(bool rc);
Task<Result<std::string>> latest_kelm_version_task();
JobReceiver<Result<std::string>> latest_kelm_version();

std::vector<feeds::Release> releases_between(const std::vector<feeds::Release>& releases,
                                             std::string_view since_version, std::string_view current_version);

}  // namespace varlith::core
