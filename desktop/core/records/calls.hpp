#pragma once
// From an answer to what the call gives: one whole-body parser per answer,
// and pure functions from (status, body) to the call's outcome for the plain
// read, the checked read and the calls whose status picks the record. No
// input or output here: the agent client hands over what it received.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/json/record.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/chat.hpp"
#include "desktop/core/records/ci.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/records/git.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/metrics.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/orch.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/records/signin.hpp"
#include "desktop/core/records/small.hpp"
#include "desktop/core/records/version.hpp"

namespace varlith::core::answers {

// A failed call: its own sentence and, for a body that did not decode, the
// decoding error as its cause.
struct CallError {
  std::string message;
  std::optional<json::Error> cause;
  // The error and its causes joined by ": ", as a log line carries them.
  std::string chain() const;
};

template <class T>
using Call = std::expected<T, CallError>;

inline std::unexpected<CallError> call_error(std::string message) {
  return std::unexpected<CallError>(CallError{std::move(message), std::nullopt});
}

// ---- one parser per answer (whole bodies: one value, then only whitespace)

json::Result<std::vector<mux::WindowInfo>> parse_window_list(std::string_view body);
json::Result<std::vector<mux::SessionInfo>> parse_session_list(std::string_view body);
json::Result<std::vector<mux::PaneInfo>> parse_pane_list(std::string_view body);
json::Result<std::vector<mux::PaneRow>> parse_pane_rows(std::string_view body);
json::Result<mux::ClosePreview> parse_close_preview(std::string_view body);
json::Result<agents::Agents> parse_agents(std::string_view body);
json::Result<graph::Graph> parse_graph(std::string_view body);
json::Result<GraphSessionList> parse_graph_session_list(std::string_view body);
json::Result<version::Version> parse_version_flags(std::string_view body);
json::Result<Tunnel> parse_tunnel(std::string_view body);
json::Result<UpgradeStatus> parse_upgrade_status(std::string_view body);
json::Result<usage::Usage> parse_usage(std::string_view body);
json::Result<usage::Guard> parse_guard(std::string_view body);
json::Result<metrics::Metrics> parse_metrics(std::string_view body);
json::Result<ptys::Health> parse_health(std::string_view body);
json::Result<ptys::PtysAnswer> parse_ptys_answer(std::string_view body);
json::Result<ptys::CleanAnswer> parse_clean_answer(std::string_view body);
json::Result<chat::Snapshot> parse_chat_snapshot(std::string_view body);
json::Result<ChatBlockAnswer> parse_chat_block_answer(std::string_view body);
json::Result<Frame> parse_chat_stream_frame(std::string_view text);
json::Result<orch::Asked> parse_orch_asked(std::string_view body);
json::Result<ErrorAnswer> parse_orch_ask_error(std::string_view body);
json::Result<AskStage> parse_orch_ask_stage(std::string_view body);
json::Result<AboutAnswer> parse_orch_about(std::string_view body);
json::Result<Trees> parse_orch_trees(std::string_view body);
json::Result<orch::WorkerChanges> parse_worker_changes(std::string_view body);
json::Result<orch::Adopted> parse_adopted(std::string_view body);
json::Result<RunAnswer> parse_ci_run_answer(std::string_view body);
json::Result<ci::Board> parse_ci_board(std::string_view body);
json::Result<ci::Boards> parse_ci_boards(std::string_view body);
json::Result<ci::Opened> parse_ci_opened(std::string_view body);
json::Result<docs::DocList> parse_doc_list(std::string_view body);
json::Result<docs::Doc> parse_doc_with_content(std::string_view body);
json::Result<docs::DocMeta> parse_doc_meta(std::string_view body);
json::Result<DocAnswer> parse_doc_answer(std::string_view body);
json::Result<docs::DocLinks> parse_doc_links(std::string_view body);
json::Result<Uploaded> parse_uploaded(std::string_view body);
json::Result<UploadLimit> parse_upload_limit(std::string_view body);
json::Result<TokenAnswer> parse_token_answer(std::string_view body);
json::Result<ErrorAnswer> parse_error_body(std::string_view body);
json::Result<git::GitError> parse_git_error(std::string_view body);
json::Result<git::GitStatus> decode_git_status(std::string_view body);
json::Result<git::GitDiff> decode_git_diff(std::string_view body);
json::Result<mux::PaneHistory> decode_pane_history(std::string_view body);
json::Result<std::vector<machines::Machine>> parse_machine_list(std::string_view body);
json::Result<machines::Machine> parse_machine(std::string_view body);
json::Result<Problem> parse_machine_rename_problem(std::string_view body);
json::Result<Location> parse_machine_open_location(std::string_view body);
json::Result<signin::DeviceStart> parse_device_start(std::string_view body);
json::Result<signin::TokenResponse> parse_token_response(std::string_view body);
json::Result<feeds::Nudge> decode_nudge(std::string_view body);
json::Result<feeds::Feed> decode_changelog_feed(std::string_view body);
json::Result<json::Value> parse_json_value(std::string_view body);

// ---- what the status does

bool success(long status);

// A body that failed its parser: "error decoding response body" over the
// decoding error.
template <class T>
Call<T> decoded(json::Result<T> r) {
  if (r) return std::move(*r);
  return std::unexpected<CallError>(CallError{"error decoding response body", std::move(r.error())});
}

// The plain read: outside 200 to 299 "HTTP {}", the body unread.
template <class P>
auto plain_read(long status, std::string_view body, P parse) -> Call<typename decltype(parse(body))::value_type> {
  if (!success(status)) return call_error("HTTP " + std::to_string(status));
  return decoded(parse(body));
}

// A failed answer's body as the checked read reports it: "{error} ({status})",
// or "HTTP {status}" when the error is empty or the body does not decode.
CallError error_answer(long status, std::string_view body);

template <class P>
auto checked_read(long status, std::string_view body, P parse) -> Call<typename decltype(parse(body))::value_type> {
  if (!success(status)) return std::unexpected<CallError>(error_answer(status, body));
  return decoded(parse(body));
}

// POST /api/orch/ask: 404 reads the error body, whose text stands alone when
// it speaks of a worktree (any other 404 is "HTTP 404").
Call<orch::Asked> ask_answer(long status, std::string_view body);

// POST /api/upload: 415 and 413 have texts of their own.
Call<Uploaded> upload_answer(long status, std::string_view body);
// "too large: the machine takes up to {}" in KB below a MiB, else in MB with
// one decimal (rounded to nearest) when not whole; "too large for the
// machine" for 0.
std::string upload_too_large(std::uint64_t max);

// PUT /api/docs/<id>: saved (200) or changed on the machine (409).
struct DocSaved {
  docs::DocMeta doc;
};
struct DocChanged {
  docs::DocMeta doc;
};
using DocSave = std::variant<DocSaved, DocChanged>;
Call<DocSave> doc_put_answer(long status, std::string_view body);

// POST /api/upgrade: read at any status; a body that does not decode gives
// the record at its defaults. The status travels beside it.
struct UpgradeStarted {
  long status = 0;
  UpgradeStatus record;
};
UpgradeStarted upgrade_post_answer(long status, std::string_view body);

// The control plane's rename and open answers.
Call<machines::Machine> machine_rename_answer(long status, std::string_view body);
Call<std::string> machine_open_answer(long status, std::string_view body);
// Why an address from the control plane cannot be opened, or nullopt: it
// must parse as a URL and its scheme must be https. Checked before anything
// connects.
std::optional<std::string> location_problem(std::string_view location);

// GET /api/git/status and /diff: a 404 "not in a git checkout" is an outcome
// of its own (with the pane's folder), not a failure.
struct NotACheckout {
  std::string cwd;
};
template <class T>
using GitAnswer = std::variant<T, NotACheckout>;
Call<GitAnswer<git::GitStatus>> git_status_answer(long status, std::string_view body);
Call<GitAnswer<git::GitDiff>> git_diff_answer(long status, std::string_view body);

// The identity service's token endpoint. During the device flow a body that
// does not decode counts as the record at its defaults (the poll goes on by
// the status); a refresh whose body does not decode gives no new token.
signin::TokenResponse token_poll_answer(std::string_view body);
std::optional<std::string> refreshed_access_token(long status, std::string_view body);

// The update nudge: one that cannot be fetched or read is an empty one.
feeds::Nudge nudge_answer(long status, std::string_view body);

// One chat stream message; one that does not decode is dropped.
std::optional<Frame> chat_frame(std::string_view text);

}  // namespace varlith::core::answers
