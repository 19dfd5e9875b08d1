/*
 * Binds each answer type to json::parse, then builds on those parsers the functions that weigh the
 * HTTP status. Most of these look at the status first, since it decides which record the body
 * should hold, and turn a failure into a CallError with a sentence fit to show. Where a failure
 * may be ignored, as in the token poll or the nudge, a default record or nullopt comes back
 * instead. Nothing is kept between calls, so they may run in any order; location_problem alone
 * needs libcurl, and just to take a URL apart.
 */
#include "desktop/core/records/calls.hpp"

#include <fmt/format.h>

#include <memory>

#include "kelm/base/curl_api.hpp"

namespace varlith::core::answers {

std::string CallError::chain() const {
  if (!cause) return message;
  return message + ": " + cause->text();
}

// These wrappers give each record type a plain function name, so a parser can be handed to
// plain_read, checked_read or git_answer as an argument. The two reads take their own result type
// from what the parser returns, so changing a record type here changes the type of the call.
json::Result<std::vector<mux::WindowInfo>> parse_window_list(std::string_view body) { return json::parse<std::vector<mux::WindowInfo>>(body); }
json::Result<std::vector<mux::SessionInfo>> parse_session_list(std::string_view body) { return json::parse<std::vector<mux::SessionInfo>>(body); }
json::Result<std::vector<mux::PaneInfo>> parse_pane_list(std::string_view body) { return json::parse<std::vector<mux::PaneInfo>>(body); }
json::Result<std::vector<mux::PaneRow>> parse_pane_rows(std::string_view body) { return json::parse<std::vector<mux::PaneRow>>(body); }
json::Result<mux::ClosePreview> parse_close_preview(std::string_view body) { return json::parse<mux::ClosePreview>(body); }
json::Result<agents::Agents> parse_agents(std::string_view body) { return json::parse<agents::Agents>(body); }
json::Result<graph::Graph> parse_graph(std::string_view body) { return json::parse<graph::Graph>(body); }
json::Result<GraphSessionList> parse_graph_session_list(std::string_view body) { return json::parse<GraphSessionList>(body); }
json::Result<version::Version> parse_version_flags(std::string_view body) { return json::parse<version::Version>(body); }
json::Result<Tunnel> parse_tunnel(std::string_view body) { return json::parse<Tunnel>(body); }
json::Result<UpgradeStatus> parse_upgrade_status(std::string_view body) { return json::parse<UpgradeStatus>(body); }
json::Result<usage::Usage> parse_usage(std::string_view body) { return json::parse<usage::Usage>(body); }
json::Result<usage::Guard> parse_guard(std::string_view body) { return json::parse<usage::Guard>(body); }
json::Result<metrics::Metrics> parse_metrics(std::string_view body) { return json::parse<metrics::Metrics>(body); }
json::Result<ptys::Health> parse_health(std::string_view body) { return json::parse<ptys::Health>(body); }
json::Result<ptys::PtysAnswer> parse_ptys_answer(std::string_view body) { return json::parse<ptys::PtysAnswer>(body); }
json::Result<ptys::CleanAnswer> parse_clean_answer(std::string_view body) { return json::parse<ptys::CleanAnswer>(body); }
json::Result<chat::Snapshot> parse_chat_snapshot(std::string_view body) { return json::parse<chat::Snapshot>(body); }
json::Result<ChatBlockAnswer> parse_chat_block_answer(std::string_view body) { return json::parse<ChatBlockAnswer>(body); }
// The body here is one stream message, not a whole HTTP answer; chat_frame turns its failure into
// a dropped message.
json::Result<Frame> parse_chat_stream_frame(std::string_view text) { return json::parse<Frame>(text); }
json::Result<orch::Asked> parse_orch_asked(std::string_view body) { return json::parse<orch::Asked>(body); }
json::Result<ErrorAnswer> parse_orch_ask_error(std::string_view body) { return json::parse<ErrorAnswer>(body); }
json::Result<AskStage> parse_orch_ask_stage(std::string_view body) { return json::parse<AskStage>(body); }
json::Result<AboutAnswer> parse_orch_about(std::string_view body) { return json::parse<AboutAnswer>(body); }
json::Result<Trees> parse_orch_trees(std::string_view body) { return json::parse<Trees>(body); }
json::Result<orch::WorkerChanges> parse_worker_changes(std::string_view body) { return json::parse<orch::WorkerChanges>(body); }
json::Result<orch::Adopted> parse_adopted(std::string_view body) { return json::parse<orch::Adopted>(body); }
json::Result<RunAnswer> parse_ci_run_answer(std::string_view body) { return json::parse<RunAnswer>(body); }
json::Result<ci::Board> parse_ci_board(std::string_view body) { return json::parse<ci::Board>(body); }
json::Result<ci::Boards> parse_ci_boards(std::string_view body) { return json::parse<ci::Boards>(body); }
json::Result<ci::Opened> parse_ci_opened(std::string_view body) { return json::parse<ci::Opened>(body); }
json::Result<docs::DocList> parse_doc_list(std::string_view body) { return json::parse<docs::DocList>(body); }
json::Result<docs::Doc> parse_doc_with_content(std::string_view body) { return json::parse<docs::Doc>(body); }
json::Result<docs::DocMeta> parse_doc_meta(std::string_view body) { return json::parse<docs::DocMeta>(body); }
json::Result<DocAnswer> parse_doc_answer(std::string_view body) { return json::parse<DocAnswer>(body); }
json::Result<docs::DocLinks> parse_doc_links(std::string_view body) { return json::parse<docs::DocLinks>(body); }
json::Result<Uploaded> parse_uploaded(std::string_view body) { return json::parse<Uploaded>(body); }
json::Result<UploadLimit> parse_upload_limit(std::string_view body) { return json::parse<UploadLimit>(body); }
json::Result<TokenAnswer> parse_token_answer(std::string_view body) { return json::parse<TokenAnswer>(body); }
// Reads the same record as parse_orch_ask_error; this one serves the general error path in
// error_answer.
json::Result<ErrorAnswer> parse_error_body(std::string_view body) { return json::parse<ErrorAnswer>(body); }
json::Result<git::GitError> parse_git_error(std::string_view body) { return json::parse<git::GitError>(body); }
json::Result<git::GitStatus> decode_git_status(std::string_view body) { return json::parse<git::GitStatus>(body); }
json::Result<git::GitDiff> decode_git_diff(std::string_view body) { return json::parse<git::GitDiff>(body); }
json::Result<mux::PaneHistory> decode_pane_history(std::string_view body) { return json::parse<mux::PaneHistory>(body); }
json::Result<std::vector<machines::Machine>> parse_machine_list(std::string_view body) { return json::parse<std::vector<machines::Machine>>(body); }
json::Result<machines::Machine> parse_machine(std::string_view body) { return json::parse<machines::Machine>(body); }
json::Result<Problem> parse_machine_rename_problem(std::string_view body) { return json::parse<Problem>(body); }
json::Result<Location> parse_machine_open_location(std::string_view body) { return json::parse<Location>(body); }
json::Result<signin::DeviceStart> parse_device_start(std::string_view body) { return json::parse<signin::DeviceStart>(body); }
json::Result<signin::TokenResponse> parse_token_response(std::string_view body) { return json::parse<signin::TokenResponse>(body); }
json::Result<feeds::Nudge> decode_nudge(std::string_view body) { return json::parse<feeds::Nudge>(body); }
json::Result<feeds::Feed> decode_changelog_feed(std::string_view body) { return json::parse<feeds::Feed>(body); }
json::Result<json::Value> parse_json_value(std::string_view body) { return json::parse<json::Value>(body); }

// Both ends are included, so 204 counts as success and still goes to the parser in the two reads.
bool success(long status) { return status >= 200 && status <= 299; }

// A 404 with {"error":"no such message"} gives "no such message (404)". The cause stays empty even
// when the body does not decode, because the status is the failure to report, not the unreadable
// error page.
CallError error_answer(long status, std::string_view body) {
  auto e = parse_error_body(body);
  if (e && !e->error.empty()) return {fmt::format("{} ({})", e->error, status), std::nullopt};
  return {fmt::format("HTTP {}", status), std::nullopt};
}

// Settles 404 before checked_read, which would otherwise add " (404)" to the agent's sentence and
// show the text of any 404 that has one.
Call<orch::Asked> ask_answer(long status, std::string_view body) {
  if (status == 404) {
    auto e = parse_orch_ask_error(body);
    // An agent without the path answers a plain 404; only the agent's own
    // words about a missing worktree are worth showing.
    if (e && e->error.find("worktree") != std::string::npos) return call_error(e->error);
    return call_error("HTTP 404");
  }
  // Every other status takes the usual path: a 500 with "boom" reads "boom (500)", and a 2xx body
  // must decode as orch::Asked.
  return checked_read(status, body, parse_orch_asked);
}

// Zero doubles as "limit not known", which is how upload_answer passes on a body it could not
// read.
std::string upload_too_large(std::uint64_t max) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1048576;
  if (max == 0) return "too large for the machine";
  std::string limit;
  if (max < kMiB) {
    // Rounds up, so a small limit never shows as 0 KB: 1000 bytes read 1 KB and 1025 read 2 KB.
    // One byte below a MiB therefore reads 1024 KB, not 1 MB.
    limit = fmt::format("{} KB", (max + kKiB - 1) / kKiB);
  } else if (max % kMiB == 0) {
    // An exact multiple prints without a decimal: 1048576 reads "1 MB", while a limit just above
    // it reads "1.0 MB".
    limit = fmt::format("{} MB", max / kMiB);
  } else {
    std::uint64_t whole = max / kMiB;
    // Adding half a MiB before dividing rounds to the nearest tenth in whole numbers. For 1572864
    // the remainder is 524288, and (5242880 + 524288) / 1048576 gives 5, so the text is 1.5 MB.
    // The remainder is below a MiB, so multiplying it by ten cannot overflow.
    std::uint64_t tenths = ((max % kMiB) * 10 + kMiB / 2) / kMiB;
    // Rounding can reach a full unit: 2055209 leaves 1006633, which gives 10 tenths. Without this
    // carry it would print "1.10 MB" instead of "2.0 MB".
    if (tenths == 10) {
      ++whole;
      tenths = 0;
    }
    limit = fmt::format("{}.{} MB", whole, tenths);
  }
  return "too large: the machine takes up to " + limit;
}

Call<Uploaded> upload_answer(long status, std::string_view body) {
  // 415 and 413 must be tested before checked_read, which would report the body's own error text
  // instead.
  if (status == 415) return call_error("not a type kelm keeps (PNG, JPEG, GIF, WebP, HEIC, PDF or text)");
  if (status == 413) {
    auto limit = parse_upload_limit(body);
    // The body's error text is not used, only its limit; when the body does not decode, 0 selects
    // the sentence without a number.
    return call_error(upload_too_large(limit ? limit->max : 0));
  }
  return checked_read(status, body, parse_uploaded);
}

// A conflict is a successful Call holding DocChanged, so the caller has to look at the variant,
// not just at whether the call succeeded.
Call<DocSave> doc_put_answer(long status, std::string_view body) {
  if (status == 200) {
    auto meta = decoded(parse_doc_meta(body));
    if (!meta) return std::unexpected(std::move(meta.error()));
    return DocSave{DocSaved{std::move(*meta)}};
  }
  if (status == 409) {
    // The 409 body wraps the document in a "doc" field, unlike the bare record of a 200. If it
    // does not decode, the conflict is reported as a decoding error, as there is no current
    // version to hand over.
    auto changed = decoded(parse_doc_answer(body));
    if (!changed) return std::unexpected(std::move(changed.error()));
    return DocSave{DocChanged{std::move(changed->doc)}};
  }
  // Any other 2xx, such as 204, promises no record to read, so it is not taken as saved. Left to
  // error_answer, it would be worded like a failed status.
  if (success(status)) return call_error("unexpected answer");
  return std::unexpected(error_answer(status, body));
}

// There is no error outcome here: the caller judges by the status, since a garbled 502 page yields
// an ordinary default record.
UpgradeStarted upgrade_post_answer(long status, std::string_view body) {
  auto r = parse_upgrade_status(body);
  return {status, r ? std::move(*r) : UpgradeStatus{}};
}

// For 401, 404 and 429 the body is never read, so these sentences win over whatever error text it
// carries.
Call<machines::Machine> machine_rename_answer(long status, std::string_view body) {
  if (success(status)) return decoded(parse_machine(body));
  switch (status) {
    case 401: return call_error("signed out; sign in again");
    case 404: return call_error("this machine is not on your account");
    case 429: return call_error("too many renames just now: try again in a minute");
    default: break;
  }
  // Remaining failures show the control plane's sentence without the status, unlike error_answer;
  // an empty or unreadable one falls back to the number.
  auto p = parse_machine_rename_problem(body);
  if (p && !p->error.empty()) return call_error(p->error);
  return call_error(fmt::format("control plane: HTTP {}", status));
}

std::optional<std::string> location_problem(std::string_view location) {
  const kelm::http::CurlAPI& api = kelm::http::curl();
  // Tested before any function of the table is called, as the library is loaded at run time and
  // may be absent.
  if (!api.ok) return "libcurl.so.4 could not be loaded";
  // The handle is released on every return below; a null handle is never passed to the cleanup.
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(api.url(), api.url_cleanup);
  if (!url) return "bad address from the control plane";
  // A string_view need not end in a null byte, which libcurl requires, so the text is copied
  // first.
  std::string text(location);
  // With no flags libcurl assumes no scheme, so text without one, such as "not a url", is refused
  // here instead of being taken as a host name.
  if (api.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "bad address from the control plane";
  char* scheme = nullptr;
  if (api.url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return "bad address from the control plane";
  // libcurl hands over its own allocation, so the scheme is copied before being given back through
  // the library's free.
  std::string s(scheme);
  api.free(scheme);
  // Lowercasing makes "HTTPS" pass too. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s != "https") return "the control plane gave a non-https address";
  return std::nullopt;
}

// Accepts exactly 200, so even a 201 with a good address fails. The address is returned as
// received, not as libcurl would rewrite it, and only after location_problem found nothing against
// it.
Call<std::string> machine_open_answer(long status, std::string_view body) {
  if (status != 200) return call_error(fmt::format("control plane: HTTP {}", status));
  auto loc = decoded(parse_machine_open_location(body));
  if (!loc) return std::unexpected(std::move(loc.error()));
  if (auto problem = location_problem(loc->location)) return call_error(*problem);
  return std::move(loc->location);
}

namespace {
// Shared by status and diff, which differ only in T and its parser. It reads GitError itself
// instead of calling error_answer, because the 404 outcome needs the folder that comes with the
// error.
template <class T, class P>
Call<GitAnswer<T>> git_answer(long status, std::string_view body, P parse) {
  if (success(status)) {
    auto r = decoded(parse(body));
    if (!r) return std::unexpected(std::move(r.error()));
    return GitAnswer<T>{std::move(*r)};
  }
  auto e = parse_git_error(body);
  // An unreadable body becomes an empty GitError, which then ends as "HTTP {status}" below.
  git::GitError err = e ? std::move(*e) : git::GitError{};
  // Both the status and the exact text must match: the same words with a 500, or with a trailing
  // space, stay a failure.
  if (status == 404 && err.error == "not in a git checkout") return GitAnswer<T>{NotACheckout{std::move(err.cwd)}};
  if (err.error.empty()) return call_error(fmt::format("HTTP {}", status));
  return call_error(fmt::format("{} ({})", err.error, status));
}
}  // namespace

Call<GitAnswer<git::GitStatus>> git_status_answer(long status, std::string_view body) {
  return git_answer<git::GitStatus>(status, body, decode_git_status);
}
Call<GitAnswer<git::GitDiff>> git_diff_answer(long status, std::string_view body) {
  return git_answer<git::GitDiff>(status, body, decode_git_diff);
}

// Takes no status, because the caller goes by it; an empty error field may therefore mean a
// garbled body as well as an answer without an error.
signin::TokenResponse token_poll_answer(std::string_view body) {
  auto r = parse_token_response(body);
  return r ? std::move(*r) : signin::TokenResponse{};
}

// A failed status, an unreadable body and an empty token all give nullopt, so a returned token is
// never empty. A token in a failed answer is ignored.
std::optional<std::string> refreshed_access_token(long status, std::string_view body) {
  if (!success(status)) return std::nullopt;
  auto r = parse_token_response(body);
  if (!r || r->access_token.empty()) return std::nullopt;
  return std::move(r->access_token);
}

// The status is tested first, so a nudge inside a 404 body is not shown.
feeds::Nudge nudge_answer(long status, std::string_view body) {
  if (!success(status)) return {};
  auto r = decode_nudge(body);
  return r ? std::move(*r) : feeds::Nudge{};
}

// The decoding error is discarded, so a caller can skip one bad message and carry on with the
// stream.
std::optional<Frame> chat_frame(std::string_view text) {
  auto r = parse_chat_stream_frame(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace varlith::core::answers
