/*
 * Builds requests to an agent's HTTP API, sends them through http_send and turns the answers into
 * typed results or errors. A call starts at build_api_request, which joins the path to the
 * target's base URL and adds its token or cookie; a helper such as get_api_json then looks at the
 * transport error, the status and the body in that order and hands the text to a parser from
 * answers. The helpers differ in what a refusal keeps: get_api_json reports the bare status, while
 * decode_api_answer, post_checked and send_checked go through check_api_status and keep the
 * agent's words. Calls share no mutable state here, and the coroutines take their targets and
 * strings by value.
 */
#include "desktop/core/api.hpp"

#include "desktop/core/agent.hpp"
#include "desktop/core/files.hpp"

namespace varlith::core {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes one byte as "%" and two upper-case hex digits, high half first: 0x20 becomes "%20" and
// 0xE9 becomes "%E9". The byte has to be unsigned, as a negative char would index outside kHex.
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// True for control bytes, DEL (0x7F) and each byte of a multi-byte UTF-8 character, so "é" (C3 A9)
// ends up as "%C3%A9".
bool c0_or_high(unsigned char c) { return c < 0x20 || c > 0x7E; }

// "%" is not in the set, so an escape already present passes as it is: "%20" does not turn into
// "%2520". Callers with raw text that may hold "%" must escape it first, as
// encode_doc_path_segment does.
bool in_path_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
// Differs from the path set: "?", "`" and braces stay as they are in a query, while the apostrophe
// is escaped.
bool in_query_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// Drops these three characters wherever they stand, not just at the ends: "a\tb" becomes "ab". It
// runs before escaping, so they do not come out as %09, %0A or %0D.
std::string strip_tabs_and_newlines(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The escaped spellings count as dots too, since a URL parser resolves "%2e" like ".".
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Compares in lower case so that "%2E" and mixed forms such as ".%2E" match as well.
bool double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path set by the URL Standard's rules for special schemes: "\" reads as
// "/", dot segments are resolved, and only what a path cannot hold is escaped.
std::string standard_path(std::string_view in) {
  // Stripping has to come before the split into segments: ".\t." is a ".." once the tab is gone
  // and must be resolved as one.
  std::string text = strip_tabs_and_newlines(in);
  for (auto& c : text)
    if (c == '\\') c = '/';
  // With a leading slash assured, the loop can start at index 1, and empty input reads as "/".
  if (text.empty() || text[0] != '/') text.insert(text.begin(), '/');
  std::vector<std::string> segs;
  std::size_t i = 1;
  // Takes one segment per turn and keeps the resolved ones in segs. "/a/../b c" pushes "a", pops
  // it at "..", then pushes "b%20c", which gives "/b%20c".
  for (;;) {
    std::size_t j = text.find('/', i);
    std::string_view seg = std::string_view(text).substr(i, j == std::string::npos ? std::string::npos : j - i);
    const bool last = j == std::string::npos;
    if (double_dot(seg)) {
      // A ".." at the root has nothing to remove and is ignored: "/../x" gives "/x".
      if (!segs.empty()) segs.pop_back();
      // A dot segment at the end leaves an empty segment behind, so the result keeps its final
      // slash: "/a/b/.." gives "/a/", not "/a".
      if (last) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      std::string enc;
      for (unsigned char c : seg) {
        if (in_path_set(c)) percent(enc, c);
        else enc += static_cast<char>(c);
      }
      segs.push_back(std::move(enc));
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  for (auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Text made by form_encode passes through unchanged, because none of the characters it writes is
// in the query set. So a query from with_query is not escaped twice.
std::string standard_query(std::string_view in) {
  std::string out;
  for (unsigned char c : strip_tabs_and_newlines(in)) {
    if (in_query_set(c)) percent(out, c);
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// The form encoding for names and values: letters, digits and "*-._" stay, a space becomes "+",
// the rest is escaped byte by byte. "a b/c" gives "a+b%2Fc". As "&", "=" and "+" are escaped too,
// a value cannot break out of its pair.
std::string form_encode_component(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else percent(out, c);
  }
  return out;
}

// Keeps the order of the pairs and any repeated names. An empty value is still written, as
// "name=".
std::string form_encode(const Query& q) {
  std::string out;
  for (auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += form_encode_component(k);
    out += '=';
    out += form_encode_component(v);
  }
  return out;
}

ApiTarget loopback_target(const AgentRecord& rec) {
  Url u;
  u.scheme = "http";
  u.host = "127.0.0.1";
  u.port = static_cast<std::uint16_t>(rec.port);
  // The URL Standard holds a scheme's default port as none, so port 80 is not spelled out for
  // http.
  if (rec.port == 80) u.port.reset();
  return ApiTarget{u, TokenAuth{rec.token}};
}

// The path replaces the base's own path rather than extending it, so callers pass it whole from
// the root. "/api/windows?session=a+b" is split at the first "?" into the path "/api/windows" and
// the query "session=a+b".
Url join_api_path(const ApiTarget& t, std::string_view path) {
  Url u = t.base;
  u.fragment.reset();
  auto q = path.find('?');
  if (q != std::string_view::npos) {
    // The query has to be read before path is cut: afterwards q + 1 lies past its end and substr
    // would throw.
    u.query = standard_query(path.substr(q + 1));
    path = path.substr(0, q);
  }
  u.path = standard_path(path);
  return u;
}

// Sets the defaults for a request, 10 s and kApiAnswerLimit. Callers that need other limits
// overwrite them on the returned request before sending it.
HttpRequest build_api_request(std::string_view method, const ApiTarget& t, std::string_view path) {
  HttpRequest r;
  r.method = std::string(method);
  r.url = join_api_path(t, path);
  r.timeout = std::chrono::seconds(10);
  r.body_limit = kApiAnswerLimit;
  // The target carries either a token or a cookie, each with its own header. std::get throws when
  // the variant holds something else, so a further kind of auth needs a branch of its own here.
  if (auto* tok = std::get_if<TokenAuth>(&t.auth)) r.headers.emplace_back("x-varlith-token", tok->token);
  else r.headers.emplace_back("cookie", std::get<CookieAuth>(t.auth).cookie);
  return r;
}

// Returns nothing on 2xx, otherwise the error to show. A refusal with a readable error text
// becomes that text and the status, such as "unsupported action (400)", and its status field stays
// empty; without such text the result is status_error's "HTTP 401" with the field set.
// get_worker_changes relies on that difference.
std::optional<Error> check_api_status(const HttpResponse& r) {
  if (r.status >= 200 && r.status <= 299) return std::nullopt;
  // A body that broke off is not searched for an error text; the status alone is reported then.
  if (!r.body_error) {
    if (auto e = answers::parse_error_body(r.body); e && !e->error.empty())
      return Error{e->error + " (" + std::to_string(r.status) + ")", {}, {}};
  }
  return status_error(r.status);
}

// The socket follows the base's scheme, so an https target gets wss and stays encrypted. The query
// is set after the join, which replaces whatever query the base had.
Url terminal_socket_url(const ApiTarget& t, std::string_view session, std::string_view client) {
  Url u = join_api_path(t, "/ws");
  u.scheme = t.base.scheme == "https" ? "wss" : "ws";
  u.query = form_encode({{"session", std::string(session)}, {"client", std::string(client)}});
  return u;
}

// Keeps an id within one path segment. Beyond the path set it escapes "/", "\" and "%": "a/b"
// becomes "a%2Fb", and "%2e%2e" becomes "%252e%252e", which standard_path no longer takes for
// "..". standard_path leaves "%" alone, so these escapes survive the join.
std::string encode_doc_path_segment(std::string_view id) {
  std::string s = strip_tabs_and_newlines(id);
  // Escaping cannot rescue these two, since "%2E" is read as a dot as well, so they give an empty
  // segment instead of climbing out of the folder in the path.
  if (s == "." || s == "..") return {};
  std::string out;
  for (unsigned char c : s) {
    if (in_path_set(c) || c == '/' || c == '%' || c == '\\') percent(out, c);
    else out += static_cast<char>(c);
  }
  return out;
}

// False when the answer has no told map, when the pane is not in it, or when its text differs in
// any way from this exact wording.
bool is_told_at_turn_end(const orch::Adopted& a, std::string_view pane) {
  if (!a.told) return false;
  auto it = a.told->find(std::string(pane));
  return it != a.told->end() && it->second == "at turn end";
}

namespace {

bool ok(const HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

// The caller must have dealt with the status already, as the body is read here as a T whatever the
// status says.
template <class T>
Result<T> decode_body(const HttpResponse& r, json::Result<T> (*parse)(std::string_view)) {
  // Checked before parsing: a body that broke off would otherwise show up as a confusing syntax
  // error instead of its real cause.
  if (r.body_error) return fail(*r.body_error);
  auto d = parse(r.body);
  if (!d) return fail(error_with_cause("error decoding response body", Error{d.error().text(), {}, {}}));
  return std::move(*d);
}

// Path must not hold a "?" of its own, because join_api_path splits the result at the first one.
// An empty query adds no "?" at all.
std::string with_query(std::string path, const Query& q) {
  if (q.empty()) return path;
  return path + "?" + form_encode(q);
}

void add_accept(HttpRequest& r) { r.headers.emplace_back("accept", "application/json"); }

void add_json(HttpRequest& r, std::string body) {
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
}

// GET with accept, "HTTP {}" outside 2xx, the body through the parser.
template <class T>
Task<Result<T>> get_api_json(ApiTarget t, std::string path, json::Result<T> (*parse)(std::string_view),
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             std::uint64_t body_limit = kApiAnswerLimit) {
  // The parameters are values because callers such as get_version return this task without
  // awaiting it. References to their locals would dangle as soon as they return.
  auto rq = build_api_request("GET", t, path);
  rq.timeout = limit;
  rq.body_limit = body_limit;
  add_accept(rq);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // The refusal's text is dropped, but the error keeps the status number, which resolve_doc_remote
  // needs to recognise a 404.
  if (!ok(*r)) co_return fail(status_error(r->status));
  co_return decode_body(*r, parse);
}

// A request whose refusal carries the agent's words; 2xx decodes with the parser.
template <class T>
Task<Result<T>> decode_api_answer(HttpRequest rq, json::Result<T> (*parse)(std::string_view)) {
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // The status goes first: a refusal's body is an error object, and the parser for T would hide
  // the agent's words behind a decoding error.
  if (auto e = check_api_status(*r)) co_return fail(*e);
  co_return decode_body(*r, parse);
}

Task<Result<void>> post_checked(ApiTarget t, std::string path, std::string body) {
  auto rq = build_api_request("POST", t, path);
  add_json(rq, std::move(body));
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (auto e = check_api_status(*r)) co_return fail(*e);
  // The body of a 2xx answer is not looked at, so one that breaks off does not turn a request the
  // agent accepted into a failure.
  co_return Result<void>{};
}

// Only builds the request; sending is up to the caller. The limit replaces the default 10 s and
// goes up to 120 s, for pick_worker.
HttpRequest post(const ApiTarget& t, std::string_view path, std::string body, std::chrono::milliseconds limit) {
  auto rq = build_api_request("POST", t, path);
  rq.timeout = limit;
  add_json(rq, std::move(body));
  return rq;
}

// A parser that accepts any text, which lets get_orch_history use get_api_json and hand on the
// body undecoded. It copies, since the view points into the response.
json::Result<std::string> raw_body(std::string_view b) { return std::string(b); }

// A JSON object of text members in the order given.
std::string text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Only the opening brace is there before the first member, so a size above 1 means that a comma
  // is due. Callers with members that are not text remove the closing brace, append theirs and
  // close the object again; that works with a leading comma as long as at least one member was
  // written here.
  std::string out = "{";
  for (auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    json::write_string(out, k);
    out += ':';
    json::write_string(out, v);
  }
  return out + "}";
}

}  // namespace

Task<Result<std::string>> get_token(ApiTarget t) {
  auto tok = co_await get_api_json<answers::TokenAnswer>(t, "/token", answers::parse_token_answer);
  if (!tok) co_return fail(tok.error());
  co_return std::move(tok->token);
}

Task<Result<version::Version>> get_version(ApiTarget t) {
  return get_api_json<version::Version>(std::move(t), "/api/version", answers::parse_version_flags);
}
// The same call with the caller's time limit in place of the default 10 s.
Task<Result<version::Version>> get_version(ApiTarget t, std::chrono::milliseconds limit) {
  return get_api_json<version::Version>(std::move(t), "/api/version", answers::parse_version_flags, limit);
}
// The 10 s is the default, spelled out because the body limit comes after it in the parameter
// list. The same holds for the other calls below that pass both.
Task<Result<agents::Agents>> get_agents(ApiTarget t) {
  return get_api_json<agents::Agents>(std::move(t), "/api/agents", answers::parse_agents, std::chrono::seconds(10),
                                      kListAnswerLimit);
}
Task<Result<std::vector<mux::SessionInfo>>> get_sessions(ApiTarget t) {
  return get_api_json<std::vector<mux::SessionInfo>>(std::move(t), "/api/sessions", answers::parse_session_list,
                                                     std::chrono::seconds(10), kListAnswerLimit);
}
Task<Result<std::vector<mux::WindowInfo>>> get_windows(ApiTarget t, std::string session, std::string client) {
  Query q{{"session", session}};
  // An empty client is left out altogether rather than sent as "client=".
  if (!client.empty()) q.emplace_back("client", client);
  return get_api_json<std::vector<mux::WindowInfo>>(std::move(t), with_query("/api/windows", q),
                                                    answers::parse_window_list, std::chrono::seconds(10),
                                                    kListAnswerLimit);
}
Task<Result<graph::Graph>> get_graph(ApiTarget t, std::string session) {
  return get_api_json<graph::Graph>(std::move(t), with_query("/api/graph", {{"session", session}}),
                                    answers::parse_graph, std::chrono::seconds(10), kGraphAnswerLimit);
}
Task<Result<mux::ClosePreview>> get_close_preview(ApiTarget t, std::string session, std::optional<std::string> window) {
  Query q{{"session", session}};
  // An absent window is left out, whereas an empty string would be sent as "window=".
  if (window) q.emplace_back("window", *window);
  return get_api_json<mux::ClosePreview>(std::move(t), with_query("/api/close", q), answers::parse_close_preview);
}
Task<Result<ci::Board>> get_ci_board(ApiTarget t, std::string pane, std::optional<std::string> root,
                                     std::optional<std::string> remote) {
  Query q{{"pane", pane}};
  if (root) q.emplace_back("root", *root);
  if (remote) q.emplace_back("remote", *remote);
  return get_api_json<ci::Board>(std::move(t), with_query("/api/actions/board", q), answers::parse_ci_board);
}
Task<Result<answers::RunAnswer>> get_ci_run(ApiTarget t, std::string pane, std::uint64_t id,
                                            std::optional<std::string> root, std::optional<std::string> remote) {
  Query q{{"pane", pane}, {"id", std::to_string(id)}};
  if (root) q.emplace_back("root", *root);
  if (remote) q.emplace_back("remote", *remote);
  return get_api_json<answers::RunAnswer>(std::move(t), with_query("/api/actions/run", q),
                                          answers::parse_ci_run_answer);
}
Task<Result<ci::Boards>> get_ci_boards(ApiTarget t, std::string pane) {
  return get_api_json<ci::Boards>(std::move(t), with_query("/api/actions/boards", {{"pane", pane}}),
                                  answers::parse_ci_boards);
}
// The ids go in as JSON numbers, so they are appended by hand after the closing brace is taken
// off. Pane "%1", run 7 and job 9 give {"pane":"%1","run":7,"job":9}, with root last if there is
// one.
std::string open_ci_log_body(std::string_view pane, std::uint64_t run, std::uint64_t job,
                             const std::optional<std::string>& root) {
  std::string out = text_object({{"pane", pane}});
  out.pop_back();
  out += ",\"run\":" + std::to_string(run) + ",\"job\":" + std::to_string(job);
  if (root) {
    out += ",\"root\":";
    json::write_string(out, *root);
  }
  return out + "}";
}
Task<Result<ci::Opened>> open_ci_log(ApiTarget t, std::string pane, std::uint64_t run, std::uint64_t job,
                                     std::optional<std::string> root) {
  auto rq = post(t, "/api/actions/open", open_ci_log_body(pane, run, job, root), std::chrono::seconds(30));
  add_accept(rq);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (auto e = check_api_status(*r)) co_return fail(*e);
  // Has to stand before decode_body, which would report the transport's own reason instead of this
  // short text.
  if (r->body_error) co_return fail("no answer");
  co_return decode_body(*r, answers::parse_ci_opened);
}
Task<Result<std::string>> get_orch_history(ApiTarget t, std::uint64_t limit, std::optional<std::string> run) {
  Query q{{"limit", std::to_string(limit)}};
  if (run) q.emplace_back("run", *run);
  return get_api_json<std::string>(std::move(t), with_query("/api/orch/history", q), raw_body);
}
// The answer is a document and not JSON, so no JSON is asked for and no parser runs. The body goes
// through utf8_lossy at the end because nothing else here has checked its encoding.
Task<Result<std::string>> get_orch_doc(ApiTarget t, std::string run, std::string file) {
  auto rq = build_api_request("GET", t, with_query("/api/orch/doc", {{"run", run}, {"file", file}}));
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (!ok(*r)) co_return fail(status_error(r->status));
  if (r->body_error) co_return fail(*r->body_error);
  co_return utf8_lossy(r->body);
}

Query chat_query_pairs(const ChatRef& c) {
  Query q{{"pane", c.pane}};
  if (c.subagent) q.emplace_back("subagent", *c.subagent);
  return q;
}

Task<Result<chat::Snapshot>> get_chat(ApiTarget t, ChatRef c, std::uint32_t tail, std::optional<std::int64_t> before) {
  Query q = chat_query_pairs(c);
  q.emplace_back("tail", std::to_string(tail));
  // Tests whether a value is present, not whether it is zero: a before of 0 is still sent.
  if (before) q.emplace_back("before", std::to_string(*before));
  return get_api_json<chat::Snapshot>(std::move(t), with_query("/api/chat", q), answers::parse_chat_snapshot,
                                      std::chrono::seconds(10), kChatPageLimit);
}

namespace {
// A git endpoint: its answer, not-a-checkout, or the refusal's words.
template <class T>
Task<Result<answers::GitAnswer<T>>> get_git_answer(ApiTarget t, std::string path, Query q,
                                                   answers::Call<answers::GitAnswer<T>> (*read)(long, std::string_view)) {
  auto rq = build_api_request("GET", t, with_query(std::move(path), q));
  add_accept(rq);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // A refusal whose body broke off reads as one without a usable text.
  if (r->body_error && ok(*r)) co_return fail(*r->body_error);
  // Unlike the other parsers, read gets the status along with the body, because it tells an answer
  // from a refusal itself. A broken refusal body is passed as empty text, which leaves it just the
  // status to go by.
  auto a = read(r->status, r->body_error ? std::string_view() : std::string_view(r->body));
  if (!a) {
    Error e{a.error().message, {}, {}};
    // Rebuilds the error in this program's form. A cause is chained behind the message; a bare
    // "HTTP 404" is made anew by status_error so that its status field is set; other wording is
    // kept as plain text without a status.
    if (a.error().cause) e = error_with_cause(a.error().message, Error{a.error().cause->text(), {}, {}});
    else if (a.error().message == "HTTP " + std::to_string(r->status)) e = status_error(r->status);
    co_return fail(std::move(e));
  }
  co_return std::move(*a);
}
}  // namespace

Task<Result<GitDiffOutcome>> get_git_diff(ApiTarget t, std::string pane, bool staged) {
  Query q{{"pane", pane}};
  // Sent only when true; for unstaged changes the parameter is missing, not "0".
  if (staged) q.emplace_back("staged", "1");
  return get_git_answer<git::GitDiff>(std::move(t), "/api/git/diff", std::move(q), answers::git_diff_answer);
}
Task<Result<GitStatusOutcome>> get_git_status(ApiTarget t, std::string pane) {
  return get_git_answer<git::GitStatus>(std::move(t), "/api/git/status", Query{{"pane", pane}},
                                        answers::git_status_answer);
}

std::string create_session_body(std::string_view name) { return text_object({{"name", name}}); }

std::string send_action_body(std::string_view session, std::string_view action, std::string_view client,
                             const std::optional<json::Value>& arg) {
  std::string out = text_object({{"session", session}, {"action", action}, {"client", client}});
  if (arg) {
    // Reopens the object for arg, which may be any JSON value and so cannot go through
    // text_object. Without an arg the member is missing.
    out.pop_back();
    out += ",\"arg\":";
    json::write_value(out, *arg);
    out += '}';
  }
  return out;
}

Task<Result<void>> create_session(ApiTarget t, std::string name) {
  return post_checked(std::move(t), "/api/sessions", create_session_body(name));
}
Task<Result<void>> send_action(ApiTarget t, std::string session, std::string action, std::string client,
                               std::optional<json::Value> arg) {
  return post_checked(std::move(t), "/api/action", send_action_body(session, action, client, arg));
}
// Allows 70 s instead of the default 10, as release_worker does. The answer is the Adopted record
// that is_told_at_turn_end reads.
Task<Result<orch::Adopted>> adopt_worker(ApiTarget t, std::string parent, std::string child) {
  return decode_api_answer<orch::Adopted>(
      post(t, "/api/orch/adopt", text_object({{"parent", parent}, {"child", child}}), std::chrono::seconds(70)),
      answers::parse_adopted);
}
Task<Result<orch::Adopted>> release_worker(ApiTarget t, std::string pane) {
  return decode_api_answer<orch::Adopted>(
      post(t, "/api/orch/release", text_object({{"pane", pane}}), std::chrono::seconds(70)), answers::parse_adopted);
}
Task<Result<std::string>> set_about(ApiTarget t, std::string pane, std::string about) {
  std::string body = text_object({{"pane", pane}, {"about", about}});
  auto rq = post(t, "/api/orch/about", std::move(body), std::chrono::seconds(30));
  auto a = co_await decode_api_answer<answers::AboutAnswer>(std::move(rq), answers::parse_orch_about);
  if (!a) co_return fail(a.error());
  // Hands back the text from the agent's answer, not the argument that was sent.
  co_return std::move(a->about);
}

Task<Result<orch::WorkerChanges>> get_worker_changes(ApiTarget t, std::string pane) {
  // A refusal in the agent's words says why (the pane has no worker with a
  // worktree); only a bare 404 leaves open that the agent does not know the
  // path at all.
  auto rq = build_api_request("GET", t, with_query("/api/orch/diff", {{"pane", pane}}));
  rq.timeout = std::chrono::seconds(10);
  rq.body_limit = kApiAnswerLimit;
  add_accept(rq);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // An error without a status field is one that check_api_status made from the agent's own words,
  // such as "no worker (404)". A bare 404 has the field set and falls through to the next check,
  // which keeps the number for the caller.
  if (r->status == 404)
    if (auto e = check_api_status(*r); e && !e->status) co_return fail(*e);
  if (!ok(*r)) co_return fail(status_error(r->status));
  co_return decode_body(*r, answers::parse_worker_changes);
}
Task<Result<answers::Trees>> get_orch_trees(ApiTarget t) {
  return get_api_json<answers::Trees>(std::move(t), "/api/orch/trees", answers::parse_orch_trees);
}
// agent and session are sent as empty text, not left out.
std::string ask_orch_body(std::string_view tree, std::string_view question) {
  return text_object({{"tree", tree}, {"question", question}, {"agent", ""}, {"session", ""}});
}
Task<Result<orch::Asked>> ask_orch(ApiTarget t, std::string tree, std::string question) {
  auto r = co_await http_send(post(t, "/api/orch/ask", ask_orch_body(tree, question), std::chrono::seconds(30)));
  if (!r) co_return fail(r.error());
  // A broken body is an error by itself only on 2xx. On a refusal the status still counts, and
  // ask_answer is given empty text with it.
  if (r->body_error && ok(*r)) co_return fail(*r->body_error);
  auto a = answers::ask_answer(r->status, r->body_error ? std::string_view() : std::string_view(r->body));
  if (!a) {
    // The bare 404 keeps its status: the view words an agent without the path.
    if (a.error().message == "HTTP " + std::to_string(r->status)) co_return fail(status_error(r->status));
    // The remaining refusals keep their message, with the cause chained behind it when there is
    // one, but carry no status number.
    Error e{a.error().message, {}, {}};
    if (a.error().cause) e = error_with_cause(a.error().message, Error{a.error().cause->text(), {}, {}});
    co_return fail(std::move(e));
  }
  co_return std::move(*a);
}
Task<Result<answers::AskStage>> get_ask_stage(ApiTarget t, std::string pane) {
  return get_api_json<answers::AskStage>(std::move(t), with_query("/api/orch/ask", {{"pane", pane}}),
                                         answers::parse_orch_ask_stage);
}
// The two flags are fixed, so each pick asks to commit and not to keep: pane "%1" gives
// {"pane":"%1","commit":true,"keep":false}.
std::string pick_worker_body(std::string_view pane) {
  std::string out = text_object({{"pane", pane}});
  out.pop_back();
  return out + ",\"commit\":true,\"keep\":false}";
}
Task<Result<json::Value>> pick_worker(ApiTarget t, std::string pane) {
  return decode_api_answer<json::Value>(post(t, "/api/orch/pick", pick_worker_body(pane), std::chrono::seconds(120)),
                                        answers::parse_json_value);
}

Task<Result<std::vector<mux::PaneInfo>>> get_panes(ApiTarget t, std::string session) {
  return get_api_json<std::vector<mux::PaneInfo>>(std::move(t), with_query("/api/panes", {{"session", session}}),
                                                  answers::parse_pane_list, std::chrono::seconds(10), kListAnswerLimit);
}
// Uses the same path as get_panes, but with a window the answer is a list of PaneRow and needs its
// own parser. It goes through decode_api_answer so that a refusal keeps its text: window -1 comes
// back with "bad window" and not as a bare status.
Task<Result<std::vector<mux::PaneRow>>> get_pane_rows(ApiTarget t, std::string session, std::int64_t window) {
  auto rq = build_api_request("GET", t, with_query("/api/panes", {{"session", session}, {"window", std::to_string(window)}}));
  rq.timeout = std::chrono::seconds(10);
  // Set on the request itself, because decode_api_answer takes no limits and would otherwise run
  // with the general kApiAnswerLimit.
  rq.body_limit = kListAnswerLimit;
  add_accept(rq);
  return decode_api_answer<std::vector<mux::PaneRow>>(std::move(rq), answers::parse_pane_rows);
}
Task<Result<usage::Usage>> get_usage(ApiTarget t) {
  return get_api_json<usage::Usage>(std::move(t), "/api/usage", answers::parse_usage);
}
Task<Result<usage::Guard>> put_usage_guard(ApiTarget t, bool on) {
  auto rq = build_api_request("PUT", t, "/api/usage/guard");
  rq.timeout = std::chrono::seconds(10);
  add_accept(rq);
  add_json(rq, on ? R"({"on":true})" : R"({"on":false})");
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (!ok(*r)) co_return fail(status_error(r->status));
  co_return decode_body(*r, answers::parse_guard);
}
// The path of get_graph without a session, which is answered with a list of sessions in place of
// one graph. Both share the same body limit.
Task<Result<answers::GraphSessionList>> get_graph_sessions(ApiTarget t) {
  return get_api_json<answers::GraphSessionList>(std::move(t), "/api/graph", answers::parse_graph_session_list,
                                                 std::chrono::seconds(10), kGraphAnswerLimit);
}
Task<Result<void>> kill_session(ApiTarget t, std::string name) {
  auto rq = build_api_request("DELETE", t, "/api/sessions/" + form_encode_component(name));
  add_accept(rq);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (auto e = check_api_status(*r)) co_return fail(*e);
  co_return Result<void>{};
}
std::string view_body(std::string_view session, std::string_view client, bool ui) {
  std::string out = text_object({{"session", session}, {"client", client}});
  out.pop_back();
  out += ui ? ",\"ui\":true}" : ",\"ui\":false}";
  return out;
}
// A value here means just that an answer came. The status is returned whatever it is, 4xx and 5xx
// included, so the caller has to judge it; the body and its error are not looked at.
Task<Result<std::uint16_t>> post_view(ApiTarget t, std::string session, std::string client, bool ui) {
  auto r = co_await http_send(post(t, "/api/view", view_body(session, client, ui), kDefaultExchangeLimit));
  if (!r) co_return fail(r.error());
  co_return r->status;
}

Task<Result<ptys::PtysAnswer>> get_ptys(ApiTarget t) {
  auto rq = build_api_request("GET", t, "/api/ptys");
  rq.timeout = std::chrono::seconds(30);
  add_accept(rq);
  return decode_api_answer<ptys::PtysAnswer>(std::move(rq), answers::parse_ptys_answer);
}

// Writes the list by hand, with a comma before each entry but the first. No ttys and run false
// give {"ttys":[],"run":false}.
std::string clean_ptys_body(const std::vector<std::string>& ttys, bool run) {
  std::string out = "{\"ttys\":[";
  for (std::size_t i = 0; i < ttys.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, ttys[i]);
  }
  out += run ? "],\"run\":true}" : "],\"run\":false}";
  return out;
}

Task<Result<ptys::CleanAnswer>> clean_ptys(ApiTarget t, std::vector<std::string> ttys, bool run) {
  return decode_api_answer<ptys::CleanAnswer>(
      post(t, "/api/ptys/clean", clean_ptys_body(ttys, run), std::chrono::seconds(60)), answers::parse_clean_answer);
}
Task<Result<ptys::Health>> get_health(ApiTarget t) {
  return get_api_json<ptys::Health>(std::move(t), "/api/health", answers::parse_health);
}
Task<Result<metrics::Metrics>> get_metrics(ApiTarget t) {
  return get_api_json<metrics::Metrics>(std::move(t), "/api/metrics", answers::parse_metrics);
}
Task<Result<docs::DocList>> list_docs(ApiTarget t) {
  return get_api_json<docs::DocList>(std::move(t), "/api/docs", answers::parse_doc_list);
}
Task<Result<docs::Doc>> get_doc(ApiTarget t, std::string id) {
  return get_api_json<docs::Doc>(std::move(t), "/api/docs/" + encode_doc_path_segment(id),
                                 answers::parse_doc_with_content);
}

// The file's bytes are the request body as they are, and only its name travels in the query. The
// limit is 120 s, since a large file can take far longer than the default 10 s to send.
Task<Result<answers::Uploaded>> upload_file(ApiTarget t, std::string name, std::string media_type, std::string body) {
  auto rq = build_api_request("POST", t, with_query("/api/upload", {{"name", name}}));
  rq.timeout = std::chrono::seconds(120);
  rq.headers.emplace_back("content-type", std::move(media_type));
  add_accept(rq);
  rq.body = std::move(body);
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  // These two statuses are worded by upload_answer, so they must be caught before check_api_status
  // turns them into its general form. Should upload_answer find no refusal in them, the result is
  // still an error.
  if (r->status == 415 || r->status == 413) {
    auto refused = answers::upload_answer(r->status, r->body);
    co_return fail(refused ? std::string("unexpected answer") : refused.error().chain());
  }
  if (auto e = check_api_status(*r)) co_return fail(*e);
  co_return decode_body(*r, answers::parse_uploaded);
}

// Without a folder the member is left out rather than sent as empty text.
std::string create_doc_body(std::string_view title, std::string_view content, std::string_view folder) {
  if (folder.empty()) return text_object({{"title", title}, {"content", content}, {"source", "app"}});
  return text_object({{"title", title}, {"content", content}, {"source", "app"}, {"folder", folder}});
}

// Writes only the members that are present. An empty string counts as present and is sent; with
// both absent the body is "{}".
std::string update_doc_body(const std::optional<std::string>& folder, const std::optional<std::string>& title) {
  std::string out = "{";
  if (folder) {
    out += "\"folder\":";
    json::write_string(out, *folder);
  }
  if (title) {
    // The comma depends on folder having been written, so that a title alone gives {"title":"x"}.
    if (folder) out += ',';
    out += "\"title\":";
    json::write_string(out, *title);
  }
  return out + "}";
}

Task<Result<docs::DocMeta>> create_doc(ApiTarget t, std::string title, std::string content, std::string folder) {
  return decode_api_answer<docs::DocMeta>(post(t, "/api/docs", create_doc_body(title, content, folder),
                                               std::chrono::seconds(10)),
                                          answers::parse_doc_meta);
}
Task<Result<docs::DocMeta>> update_doc_meta(ApiTarget t, std::string id, std::optional<std::string> folder,
                                            std::optional<std::string> title) {
  auto rq = build_api_request("PATCH", t, "/api/docs/" + encode_doc_path_segment(id));
  add_json(rq, update_doc_body(folder, title));
  return decode_api_answer<docs::DocMeta>(std::move(rq), answers::parse_doc_meta);
}

}  // namespace varlith::core

namespace varlith::core {

namespace {

std::string doc_path(std::string_view id) { return "/api/docs/" + encode_doc_path_segment(id); }

// The counterpart of post_checked for a request that is already built, used for the deletes, which
// have no body.
Task<Result<void>> send_checked(HttpRequest rq) {
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(r.error());
  if (auto e = check_api_status(*r)) co_return fail(*e);
  co_return Result<void>{};
}

}  // namespace

// The base version goes into an If-Match header, where HTTP wants an entity tag in quotes: 7
// becomes "7" with the quotes included. Without a base it is "*", which matches any current
// version, so the save goes through without a comparison.
std::string if_match_value(std::optional<std::uint64_t> base) {
  return base ? "\"" + std::to_string(*base) + "\"" : std::string("*");
}

// Ends in one of three ways: saved with the new meta data, a conflict with the document the agent
// holds, or a failure. An answer whose body cannot be read counts as a failure even when its
// status was 200.
Task<SaveAnswer> save_doc(ApiTarget t, std::string id, std::string content, std::optional<std::uint64_t> base) {
  auto rq = build_api_request("PUT", t, doc_path(id));
  rq.headers.emplace_back("if-match", if_match_value(base));
  add_json(rq, text_object({{"content", content}}));
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return SaveFailed{r.error()};
  // Must come before check_api_status, which would make a plain error of the 409 and lose the
  // document in its body that the caller needs to settle the conflict.
  if (r->status == 409) {
    auto a = decode_body(*r, answers::parse_doc_answer);
    if (!a) co_return SaveFailed{a.error()};
    co_return SaveConflict{std::move(a->doc)};
  }
  if (r->status == 200) {
    auto m = decode_body(*r, answers::parse_doc_meta);
    if (!m) co_return SaveFailed{m.error()};
    co_return SaveSaved{std::move(*m)};
  }
  if (auto e = check_api_status(*r)) co_return SaveFailed{*e};
  // Reached by a 2xx other than 200, such as 204: check_api_status has no complaint, but there is
  // no meta data to report a save with.
  co_return SaveFailed{Error{"unexpected answer", {}, {}}};
}

std::string add_doc_copy_body(std::string_view title, std::string_view content,
                              const std::optional<std::string>& copy_of) {
  // Added each time, whatever the title already ends in: "Plan" becomes "Plan (edited)", and a
  // copy of that one "Plan (edited) (edited)".
  std::string edited = std::string(title) + " (edited)";
  if (!copy_of) return text_object({{"title", edited}, {"content", content}, {"source", "app"}});
  return text_object({{"title", edited}, {"content", content}, {"source", "app"}, {"copyOf", *copy_of}});
}

Task<Result<docs::DocMeta>> add_doc_copy(ApiTarget t, std::string title, std::string content,
                                         std::optional<std::string> copy_of) {
  return decode_api_answer<docs::DocMeta>(
      post(t, "/api/docs", add_doc_copy_body(title, content, copy_of), std::chrono::seconds(10)),
      answers::parse_doc_meta);
}

Task<Result<docs::DocLinks>> get_doc_links(ApiTarget t, std::string id) {
  return get_api_json<docs::DocLinks>(std::move(t), doc_path(id) + "/links", answers::parse_doc_links);
}

// Tells three outcomes apart: a document, an empty optional when the agent answers 404, and an
// error for the rest.
Task<Result<std::optional<docs::DocMeta>>> resolve_doc_remote(ApiTarget t, std::string target,
                                                              std::optional<std::string> from) {
  Query q{{"target", std::move(target)}};
  if (from) q.emplace_back("from", std::move(*from));
  auto m = co_await get_api_json<docs::DocMeta>(std::move(t), with_query("/api/docs/resolve", q),
                                                answers::parse_doc_meta);
  if (m) co_return std::optional<docs::DocMeta>(std::move(*m));
  // Works because get_api_json keeps the status in its error. An error without a status does not
  // compare equal to 404, so it is passed on as an error and not taken for "no such document".
  if (m.error().status == std::optional<std::uint16_t>(404)) co_return std::optional<docs::DocMeta>();
  co_return fail(m.error());
}

Task<Result<void>> delete_doc(ApiTarget t, std::string id) {
  return send_checked(build_api_request("DELETE", t, doc_path(id)));
}
Task<Result<void>> create_doc_folder(ApiTarget t, std::string path) {
  return post_checked(std::move(t), "/api/docs/folders", text_object({{"path", path}}));
}
Task<Result<void>> move_doc_folder(ApiTarget t, std::string from, std::string to) {
  return post_checked(std::move(t), "/api/docs/folders/move", text_object({{"from", from}, {"to", to}}));
}
Task<Result<void>> delete_doc_folder(ApiTarget t, std::string path) {
  // The folder goes into the query, where its slashes are escaped: "a/b" is sent as "path=a%2Fb"
  // and adds no segments to the request's path.
  return send_checked(build_api_request("DELETE", t, with_query("/api/docs/folders", {{"path", path}})));
}

Task<Result<std::vector<docs::DocMeta>>> list_doc_entries(ApiTarget t) {
  auto l = co_await list_docs(std::move(t));
  if (!l) co_return fail(l.error());
  co_return std::move(l->docs);
}

// Fetches one after the other, each with its own 10 s limit, so a long list on a slow agent adds
// up. A document that fails is skipped without a word: the result can be shorter than ids, and
// positions in the two need not agree.
Task<std::vector<docs::Doc>> fetch_doc_texts(ApiTarget t, std::vector<std::string> ids) {
  std::vector<docs::Doc> out;
  for (auto& id : ids)
    if (auto d = co_await get_doc(t, id)) out.push_back(std::move(*d));
  co_return out;
}

}  // namespace varlith::core
