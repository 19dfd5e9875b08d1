/*
 * Asks an agent about sessions waiting to be restored, and sends the user's choice about them. The
 * two coroutines do the network calls and hand status and body to plain functions,
 * get_restore_state and run_restore, which turn them into results without any I/O. Both paths drop
 * a pending record that fails pending_counts, so callers see either a usable one or none.
 * Transport and body errors are returned before any answer is decoded.
 */
#include "desktop/core/restore.hpp"

#include "desktop/core/files.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::core {

namespace {
struct ConflictBody {
  std::optional<PendingInfo> pending;
};
}  // namespace

}  // namespace varlith::core

namespace varlith::core::json {
// Has to stand before run_restore, whose json::parse<ConflictBody> needs this specialization; that
// is why the core namespace is closed and reopened around it.
template <>
struct Decl<varlith::core::ConflictBody> {
  static constexpr std::string_view name = "Conflict";
  static constexpr auto fields = std::tuple{field("pending", &varlith::core::ConflictBody::pending)};
};
}  // namespace varlith::core::json

namespace varlith::core {

namespace {
// A failure body quoted in a sentence is cut to this many characters.
constexpr std::size_t kQuotedBodyMax = 1000;

// Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx), so a cut never
// splits a character. With n = 2, "aéb" is four bytes: a and é are counted, b at index 3 is one
// too many, and the text is cut to the three bytes of "aé". A text of exactly n characters stays
// whole.
std::string cut_chars(std::string s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) {
      s.resize(i);
      break;
    }
  }
  return s;
}

void keep_if_counts(std::optional<PendingInfo>& p) {
  if (p && !pending_counts(*p)) p.reset();
}
}  // namespace

// Both parts are needed: a record without an id or without sessions is treated as nothing pending.
bool pending_counts(const PendingInfo& p) { return !p.id.empty() && !p.sessions.empty(); }

Result<PendingRestore> get_restore_state(std::string_view body) {
  auto r = json::parse<PendingRestore>(body);
  if (!r) return fail(error_with_cause("GET /api/restore did not answer with JSON", Error{r.error().text(), {}, {}}));
  keep_if_counts(r->pending);
  return std::move(*r);
}

// A 2xx answer gives Done and a 409 gives Conflict, which is an outcome and not an error; other
// statuses become a failure with a sentence to show.
Result<RestoreOutcome> run_restore(std::uint16_t status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    auto d = json::parse<RestoreDone>(body);
    if (!d)
      return fail(error_with_cause("POST /api/restore did not answer with JSON", Error{d.error().text(), {}, {}}));
    return restore_outcome::Done{std::move(*d)};
  }
  if (status == 409) {
    auto c = json::parse<ConflictBody>(body);
    // An unreadable 409 body still counts as a conflict, only without a pending record.
    std::optional<PendingInfo> p = c ? std::move(c->pending) : std::nullopt;
    keep_if_counts(p);
    return restore_outcome::Conflict{std::move(p)};
  }
  if (status == 404) return fail("restore is for tmux, and this machine's kelm is not on tmux");
  std::string said;
  auto v = answers::parse_json_value(body);
  // e points into v, so v must outlive the copy into said. Without a text under "error", the
  // trimmed body is quoted instead, made valid UTF-8 first so that cut_chars can count it.
  const json::Value* e = v ? v->find("error") : nullptr;
  if (e && e->string()) said = *e->string();
  else said = std::string(trim_unicode_space(utf8_lossy(body)));
  return fail("kelm could not do it (HTTP " + std::to_string(status) + "): " + cut_chars(std::move(said), kQuotedBodyMax));
}

// Both values go through json::write_string, so quotes or backslashes in them can't break the
// body.
std::string restore_body(std::string_view action, std::string_view id) {
  std::string out = "{\"action\":";
  json::write_string(out, action);
  out += ",\"id\":";
  json::write_string(out, id);
  return out + "}";
}

Task<Result<RestoreOutcome>> post_restore(ApiTarget t, std::string action, std::string id) {
  auto rq = build_api_request("POST", t, "/api/restore");
  // The agent allows itself 300 s to restore.
  rq.timeout = action == "restore" ? std::chrono::seconds(330) : std::chrono::seconds(30);
  rq.headers.emplace_back("content-type", "application/json");
  rq.body = restore_body(action, id);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(error_with_cause("kelm did not answer the " + action, r.error()));
  if (r->body_error) co_return fail(*r->body_error);
  co_return run_restore(r->status, r->body);
}

// Polls until the agent is no longer restoring or wait has passed. In the second case the last
// state is returned with restoring still set, so callers must check it.
Task<Result<PendingRestore>> ask_pending_restore(ApiTarget t, version::Version v, std::chrono::milliseconds wait) {
  if (v.restore == 0) {
    log_line(Level::Info, kRestoreTarget, "restore: kelm " + v.version + " has no pending restore to ask about");
    co_return PendingRestore{};
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto rq = build_api_request("GET", t, "/api/restore");
    rq.headers.emplace_back("accept", "application/json");
    auto r = co_await http_send(std::move(rq));
    if (!r) co_return fail(r.error());
    if (r->body_error) co_return fail(*r->body_error);
    // A 404 here means nothing is pending, whereas run_restore treats it as a failure.
    if (r->status == 404) co_return PendingRestore{};
    if (r->status < 200 || r->status > 299) co_return fail("GET /api/restore: HTTP " + std::to_string(r->status));
    auto state = get_restore_state(r->body);
    if (!state) co_return fail(state.error());
    // The time is checked only after an answer, so even a wait of 0 asks once, and the total can
    // exceed wait. With wait at 1200 ms and instant answers, requests go out at about 0, 500, 1000
    // and 1500 ms, and the last one ends the loop.
    if (!state->restoring || std::chrono::steady_clock::now() - start >= wait) co_return std::move(*state);
    co_await sleep_ms(std::chrono::milliseconds(500));
  }
}

// Takes the list by value so the names can be moved out; duplicate names collapse into one.
std::unordered_set<std::string> collect_session_names(std::vector<mux::SessionInfo> sessions) {
  std::unordered_set<std::string> names;
  for (auto& s : sessions) names.insert(std::move(s.name));
  return names;
}

}  // namespace varlith::core
