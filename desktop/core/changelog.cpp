/*
 * Turns version texts into comparable numbers and reads feeds and the newest version from a
 * configured server. Each request builds its address through download_url, which goes through
 * download_base, so an unacceptable base fails before anything is sent. The job functions wrap the
 * coroutines with spawn_job and hand back a receiver. No state is kept here: the environment is
 * read again on every call, and releases_between works only on the list it is given.
 */
#include "desktop/core/changelog.hpp"

#include <charconv>
#include <cstdlib>

#include "desktop/core/files.hpp"
#include "desktop/core/records/calls.hpp"

#ifndef KELM_DEFAULT_DOWNLOAD
#define KELM_DEFAULT_DOWNLOAD ""
#endif

namespace varlith::core {

namespace {

// Digits only, after at most one "+", within 64 bits; leading zeros allowed.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  // from_chars takes no plus sign, so one is removed here; "++1" still fails.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first other character without an error, so the end must be compared
  // too: "2x" would otherwise read as 2.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

std::optional<ReleaseVersion> parse_exact_release_version(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  ReleaseVersion v;
  // Cutting at the first dash splits "0.3.0-rc.7" into "0.3.0" and "rc.7"; a second dash stays in
  // the stage and fails as a number.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    auto stage = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!stage.starts_with("rc.") || stage.size() == 3) return std::nullopt;
    v.rc = read_u64(stage.substr(3));
    if (!v.rc) return std::nullopt;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = read_u64(s.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return v;
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  return parse_exact_release_version(trim_unicode_space(text));
}

Error not_a_version(std::string_view text) { return Error{"not a version: " + quoted_text(text), {}, {}}; }

namespace {
std::string named_base() {
  const char* env = std::getenv("KELM_BASE_URL");
  // A variable that is set but empty counts as unset and falls back to the build's default.
  std::string b = env && *env ? env : KELM_DEFAULT_DOWNLOAD;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}
}  // namespace

bool download_server_named() { return !named_base().empty(); }

Result<std::string> download_base() {
  std::string b = named_base();
  if (b.empty()) return fail("no download server is configured (KELM_BASE_URL)");
  auto u = parse_url(b + "/");
  if (u && (u->scheme == "https" || (u->scheme == "http" && loopback_host(u->host)))) return b;
  return fail("the download server " + quoted_text(b) + " is not an https address");
}

Result<Url> download_url(std::string_view path) {
  auto b = download_base();
  if (!b) return fail(b.error());
  std::string joined = *b + "/";
  joined += path;
  auto u = parse_url(joined);
  if (!u) return fail("not a URL: " + joined);
  return *u;
}

Task<Result<std::vector<feeds::Release>>> fetch_changelog(Url url) {
  HttpRequest rq;
  rq.url = std::move(url);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // The status is looked at before the body, so an error page is reported by its status and not as
  // a decoding failure.
  if (r->status >= 400 && r->status <= 599) co_return fail(status_error(r->status));
  if (r->body_error) co_return fail(*r->body_error);
  auto feed = answers::decode_changelog_feed(r->body);
  if (!feed) co_return fail(error_with_cause("error decoding response body", Error{feed.error().text(), {}, {}}));
  co_return std::move(feed->releases);
}

JobReceiver<Result<std::vector<feeds::Release>>> changelog_job(bool rc) {
  // The flag is a parameter, not a capture: a coroutine copies its parameters into its frame,
  // while captures would die with this temporary lambda.
  return spawn_job([](bool rc) -> Task<Result<std::vector<feeds::Release>>> {
    auto u = download_url(rc ? "changelog/desktop-rc.json" : "changelog/desktop.json");
    if (!u) co_return fail(u.error());
    co_return co_await fetch_changelog(std::move(*u));
  }(rc));
}

Task<Result<std::string>> latest_kelm_version_task() {
  auto u = download_url("latest/version.txt");
  if (!u) co_return fail(u.error());
  HttpRequest rq;
  rq.url = std::move(*u);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (r->status >= 400 && r->status <= 599) co_return fail(status_error(r->status));
  if (r->body_error) co_return fail(*r->body_error);
  std::string text(trim_unicode_space(utf8_lossy(r->body)));
  if (!parse_release_version(text)) co_return fail(not_a_version(text));
  // The trimmed text itself is returned, so a leading "v" or zeros the parser accepts stay in it.
  co_return text;
}

JobReceiver<Result<std::string>> latest_kelm_version() { return spawn_job(latest_kelm_version_task()); }

std::vector<feeds::Release> releases_between(const std::vector<feeds::Release>& releases,
                                             std::string_view since_version, std::string_view current_version) {
  auto since = parse_release_version(since_version);
  auto current = parse_release_version(current_version);
  std::vector<feeds::Release> kept;
  for (const auto& r : releases) {
    auto v = parse_release_version(r.version);
    bool under_ceiling = !v || !current || *v <= *current;
    // With a readable floor, only readable versions strictly above it pass. Without one, only the
    // running version's own entry passes, or, if that does not read either, the entries whose
    // versions do not read.
    bool above_floor = since ? (v && *v > *since) : (v && current ? *v == *current : !v && !current);
    if (under_ceiling && above_floor) kept.push_back(r);
  }
  return kept;
}

}  // namespace varlith::core
