#pragma once
// Where an agent's API is reached and how: the target, the request built on
// it, the checks of an answer, and the typed calls of the agent client.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::core {

struct AgentRecord;

struct TokenAuth {
  std::string token;  // sent as x-varlith-token
};
struct CookieAuth {
  std::string cookie;  // the whole name=value pair, sent as cookie
};

struct ApiTarget {
  Url base;
  std::variant<TokenAuth, CookieAuth> auth;
};

// application/x-www-form-urlencoded pairs, joined by "&".
using Query = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const Query& q);
// One component in the same form: letters, digits and *-._ kept, a space as
// "+", every other byte as %XX.
std::string form_encode_component(std::string_view s);

ApiTarget loopback_target(const AgentRecord& rec);
Url join_api_path(const ApiTarget& t, std::string_view path);
// The most an agent's answer may hold, by kind: each is well above what the
// agent itself sends, so a body past it is not an agent's answer and is
// refused with the body error rather than held in memory.
inline constexpr std::uint64_t kApiAnswerLimit = std::uint64_t(32) << 20;
inline constexpr std::uint64_t kListAnswerLimit = std::uint64_t(2) << 20;  // sessions, windows, panes, agents
inline constexpr std::uint64_t kGraphAnswerLimit = std::uint64_t(4) << 20;
inline constexpr std::uint64_t kChatPageLimit = std::uint64_t(8) << 20;

// The request of every call: the agent's address and authorisation, the
// 10 s limit and the general answer limit.
HttpRequest build_api_request(std::string_view method, const ApiTarget& t, std::string_view path);
// Nothing on 2xx; else "{error} ({status})" from a JSON error body, or "HTTP {status}".
std::optional<Error> check_api_status(const HttpResponse& r);
Url terminal_socket_url(const ApiTarget& t, std::string_view session, std::string_view client);
Task<Result<std::string>> get_token(ApiTarget t);
std::string encode_doc_path_segment(std::string_view id);
bool is_told_at_turn_end(const orch::Adopted& a, std::string_view pane);


// ---- the calls
Task<Result<version::Version>> get_version(ApiTarget t);
// The same bounded to a shorter whole-exchange limit (the probe's 3 s).
Task<Result<version::Version>> get_version(ApiTarget t, std::chrono::milliseconds limit);
Task<Result<agents::Agents>> get_agents(ApiTarget t);
Task<Result<std::vector<mux::SessionInfo>>> get_sessions(ApiTarget t);
Task<Result<std::vector<mux::WindowInfo>>> get_windows(ApiTarget t, std::string session, std::string client);
Task<Result<graph::Graph>> get_graph(ApiTarget t, std::string session);
Task<Result<mux::ClosePreview>> get_close_preview(ApiTarget t, std::string session, std::optional<std::string> window);
Task<Result<ci::Board>> get_ci_board(ApiTarget t, std::string pane, std::optional<std::string> root,
                                     std::optional<std::string> remote);
Task<Result<answers::RunAnswer>> get_ci_run(ApiTarget t, std::string pane, std::uint64_t id,
                                            std::optional<std::string> root, std::optional<std::string> remote);
// The CI boards seen from the pane: an answer outside 2xx is its status's error.
Task<Result<ci::Boards>> get_ci_boards(ApiTarget t, std::string pane);
// A window on the pane's machine that follows the job's log; the agent's
// refusal carries its words, and a body that cannot be read is "no answer".
Task<Result<ci::Opened>> open_ci_log(ApiTarget t, std::string pane, std::uint64_t run, std::uint64_t job,
                                     std::optional<std::string> root);
Task<Result<std::string>> get_orch_history(ApiTarget t, std::uint64_t limit, std::optional<std::string> run);
Task<Result<std::string>> get_orch_doc(ApiTarget t, std::string run, std::string file);

// A conversation: the agent's pane and, for a subagent's, the subagent's id.
struct ChatRef {
  std::string pane;
  std::optional<std::string> subagent;
};
// `pane`, then `subagent` whenever one is given (even empty).
Query chat_query_pairs(const ChatRef& c);
// The latest `tail` messages, or those before the position.
Task<Result<chat::Snapshot>> get_chat(ApiTarget t, ChatRef c, std::uint32_t tail, std::optional<std::int64_t> before);
// A diff, or not-a-checkout with the folder the agent looked at.
using GitDiffOutcome = answers::GitAnswer<git::GitDiff>;
Task<Result<GitDiffOutcome>> get_git_diff(ApiTarget t, std::string pane, bool staged);
// The checkout's status, or not-a-checkout, read as the diff is.
using GitStatusOutcome = answers::GitAnswer<git::GitStatus>;
Task<Result<GitStatusOutcome>> get_git_status(ApiTarget t, std::string pane);
Task<Result<void>> create_session(ApiTarget t, std::string name);
Task<Result<void>> send_action(ApiTarget t, std::string session, std::string action, std::string client,
                               std::optional<json::Value> arg);
Task<Result<orch::Adopted>> adopt_worker(ApiTarget t, std::string parent, std::string child);
Task<Result<orch::Adopted>> release_worker(ApiTarget t, std::string pane);
Task<Result<std::string>> set_about(ApiTarget t, std::string pane, std::string about);
// GET /api/orch/diff?pane=: outside 2xx the status's error ("HTTP {}"), the
// body unread.
Task<Result<orch::WorkerChanges>> get_worker_changes(ApiTarget t, std::string pane);
Task<Result<answers::Trees>> get_orch_trees(ApiTarget t);
// POST /api/orch/ask within 30 s; a 404 as ask_answer reads it, keeping the
// status where it is the bare "HTTP 404".
Task<Result<orch::Asked>> ask_orch(ApiTarget t, std::string tree, std::string question);
std::string ask_orch_body(std::string_view tree, std::string_view question);
// GET /api/orch/ask?pane=: the reader's typing stage.
Task<Result<answers::AskStage>> get_ask_stage(ApiTarget t, std::string pane);
// POST /api/orch/pick {"pane","commit":true,"keep":false} within 120 s: the
// answer as a free value, a refusal in the agent's words.
Task<Result<json::Value>> pick_worker(ApiTarget t, std::string pane);
std::string pick_worker_body(std::string_view pane);

Task<Result<std::vector<mux::PaneInfo>>> get_panes(ApiTarget t, std::string session);
// The panes of one window of the session with their rectangles.
Task<Result<std::vector<mux::PaneRow>>> get_pane_rows(ApiTarget t, std::string session, std::int64_t window);
Task<Result<usage::Usage>> get_usage(ApiTarget t);
// PUT /api/usage/guard with {"on":…}: the guard as the agent then holds it.
Task<Result<usage::Guard>> put_usage_guard(ApiTarget t, bool on);
// GET /api/graph without a session: the per-session tallies.
Task<Result<answers::GraphSessionList>> get_graph_sessions(ApiTarget t);
// DELETE /api/sessions/<name>, the name form-encoded.
Task<Result<void>> kill_session(ApiTarget t, std::string name);
// POST /api/view {session, client, ui}: the answer's status, or the transport error.
Task<Result<std::uint16_t>> post_view(ApiTarget t, std::string session, std::string client, bool ui);
std::string view_body(std::string_view session, std::string_view client, bool ui);
Task<Result<ptys::PtysAnswer>> get_ptys(ApiTarget t);
Task<Result<ptys::CleanAnswer>> clean_ptys(ApiTarget t, std::vector<std::string> ttys, bool run);
Task<Result<ptys::Health>> get_health(ApiTarget t);
Task<Result<metrics::Metrics>> get_metrics(ApiTarget t);
Task<Result<docs::DocList>> list_docs(ApiTarget t);
Task<Result<docs::Doc>> get_doc(ApiTarget t, std::string id);
// POST /api/upload?name=: the bytes as they are, under the media type, within
// 120 s; 415 and 413 read as upload_answer words them, another refusal as
// check_api_status does (so a bare 401 keeps its status).
Task<Result<answers::Uploaded>> upload_file(ApiTarget t, std::string name, std::string media_type, std::string body);
Task<Result<docs::DocMeta>> create_doc(ApiTarget t, std::string title, std::string content, std::string folder);
Task<Result<docs::DocMeta>> update_doc_meta(ApiTarget t, std::string id, std::optional<std::string> folder,
                                            std::optional<std::string> title);

// The answer to a save: the new version, the newer copy on the computer, or a failure.
struct SaveSaved {
  docs::DocMeta meta;
};
struct SaveConflict {
  docs::DocMeta theirs;
};
struct SaveFailed {
  Error error;
};
using SaveAnswer = std::variant<SaveSaved, SaveConflict, SaveFailed>;

// PUT with if-match "N" from the base version ("*" without one).
Task<SaveAnswer> save_doc(ApiTarget t, std::string id, std::string content, std::optional<std::uint64_t> base);
// "{title} (edited)" beside the original; copyOf only when given.
Task<Result<docs::DocMeta>> add_doc_copy(ApiTarget t, std::string title, std::string content,
                                         std::optional<std::string> copy_of);
Task<Result<docs::DocLinks>> get_doc_links(ApiTarget t, std::string id);
// None when the agent has no such document (a 404, whatever its body).
Task<Result<std::optional<docs::DocMeta>>> resolve_doc_remote(ApiTarget t, std::string target,
                                                              std::optional<std::string> from);
Task<Result<void>> delete_doc(ApiTarget t, std::string id);
Task<Result<void>> create_doc_folder(ApiTarget t, std::string path);
Task<Result<void>> move_doc_folder(ApiTarget t, std::string from, std::string to);
Task<Result<void>> delete_doc_folder(ApiTarget t, std::string path);
// The documents of the list, its folders dropped.
Task<Result<std::vector<docs::DocMeta>>> list_doc_entries(ApiTarget t);
// Each id in turn, one request at a time; a document that fails is left out.
Task<std::vector<docs::Doc>> fetch_doc_texts(ApiTarget t, std::vector<std::string> ids);

// Moves every run of the source into the destination; a later value replaces an earlier one.
template <class Entry>
void collect_history_entries(std::map<std::string, Entry>& into, std::optional<std::map<std::string, Entry>> from) {
  if (!from) return;
  for (auto& [k, v] : *from) into.insert_or_assign(k, std::move(v));
}

// ---- the bodies the calls send, for tests and the command line
std::string create_session_body(std::string_view name);
// {"pane","run","job"} and "root" last, only when there is one.
std::string open_ci_log_body(std::string_view pane, std::uint64_t run, std::uint64_t job,
                             const std::optional<std::string>& root);
std::string send_action_body(std::string_view session, std::string_view action, std::string_view client,
                             const std::optional<json::Value>& arg);
std::string clean_ptys_body(const std::vector<std::string>& ttys, bool run);
std::string create_doc_body(std::string_view title, std::string_view content, std::string_view folder);
std::string add_doc_copy_body(std::string_view title, std::string_view content,
                              const std::optional<std::string>& copy_of);
std::string if_match_value(std::optional<std::uint64_t> base);
std::string update_doc_body(const std::optional<std::string>& folder, const std::optional<std::string>& title);

}  // namespace varlith::core
