/*
 * Turns a raw HTTP answer into the JSON of what the records make of it. answer_as_json splits the
 * target, then hands it with the method, status and body to the function for the service, where
 * the first matching branch picks a reader and writes its result back as JSON. There are three
 * outcomes: nullopt when no branch knows the request, an error inside the Call when the answer is
 * rejected, and otherwise the JSON text. Since branches are tried from top to bottom, exact paths
 * must stand above the prefixes that would also match them.
 */
#include "desktop/core/records/answer_table.hpp"

#include <vector>

namespace varlith::core::answers {

namespace {

// The views point into the caller's target string, so a Target must not outlive it.
struct Target {
  std::string_view path;
  std::vector<std::string_view> keys;  // the query's keys
  // Tests for the key alone: "window=" with no value counts, and case matters.
  bool has(std::string_view k) const {
    for (auto key : keys)
      if (key == k) return true;
    return false;
  }
};

// For "/api/panes?session=work&window=2" the path is "/api/panes" and the keys are session and
// window. Nothing is percent-decoded.
Target split(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = target.substr(0, q);
  if (q == std::string_view::npos) return t;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // Empty items, as in "a=1&&b", are skipped. An item without '=' is a key in full, because
    // substr takes the whole view when find gives npos.
    if (!item.empty()) t.keys.push_back(item.substr(0, item.find('=')));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return t;
}

template <class T>
Call<std::string> as_json(Call<T> c) {
  if (!c) return std::unexpected(std::move(c.error()));
  return json::to_json(*c);
}

// A wrapping answer gives its one field (or another view of the record).
template <class T, class F>
Call<std::string> field_json(Call<T> c, F f) {
  if (!c) return std::unexpected(std::move(c.error()));
  return f(*c);
}

template <class P>
Call<std::string> plain(long status, std::string_view body, P parse) {
  return as_json(plain_read(status, body, parse));
}
// Differs from plain in the error for a failed status: plain_read reports the status alone, as in
// "HTTP 404", while checked_read can carry the agent's message, as in "name the ttys, or all
// (400)".
template <class P>
Call<std::string> checked(long status, std::string_view body, P parse) {
  return as_json(checked_read(status, body, parse));
}
template <class T>
std::string git_json(const GitAnswer<T>& g) {
  // A folder outside a checkout is an answer, not an error, so it gets a marked shape of its own,
  // such as {"notACheckout":true,"cwd":"/tmp"}. write_string supplies the quotes.
  if (auto* n = std::get_if<NotACheckout>(&g)) {
    std::string out = R"({"notACheckout":true,"cwd":)";
    json::write_string(out, n->cwd);
    return out + "}";
  }
  return json::to_json(std::get<T>(g));
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Without the size check the subtraction would wrap around for a short s and substr would throw.
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::optional<Call<std::string>> agent(std::string_view m, const Target& t, long st, std::string_view body) {
  auto p = t.path;
  bool get = m == "GET", post = m == "POST";
  if (get && p == "/api/windows") return plain(st, body, parse_window_list);
  if (get && p == "/api/sessions") return plain(st, body, parse_session_list);
  if (get && p == "/api/panes")
    return t.has("window") ? checked(st, body, parse_pane_rows) : plain(st, body, parse_pane_list);
  if (get && p == "/api/panes/history") return checked(st, body, decode_pane_history);
  if (get && p == "/api/close") return plain(st, body, parse_close_preview);
  if (get && p == "/api/agents") return plain(st, body, parse_agents);
  if (get && p == "/api/graph") {
    if (t.has("session")) return plain(st, body, parse_graph);
    return field_json(plain_read(st, body, parse_graph_session_list), [](auto& r) { return json::to_json(r.sessions); });
  }
  if (get && p == "/api/version") return plain(st, body, parse_version_flags);
  if (get && p == "/api/tunnel") return plain(st, body, parse_tunnel);
  if (get && p == "/api/upgrade") return plain(st, body, parse_upgrade_status);
  if (post && p == "/api/upgrade") {
    // u carries a status next to its record and both are written out, so this branch returns no
    // error of its own.
    auto u = upgrade_post_answer(st, body);
    return R"({"status":)" + std::to_string(u.status) + R"(,"record":)" + json::to_json(u.record) + "}";
  }
  if (get && p == "/api/usage") return plain(st, body, parse_usage);
  if (m == "PUT" && p == "/api/usage/guard") return plain(st, body, parse_guard);
  if (get && p == "/api/metrics") return plain(st, body, parse_metrics);
  if (get && p == "/api/health") return plain(st, body, parse_health);
  if (get && p == "/api/ptys") return checked(st, body, parse_ptys_answer);
  if (post && p == "/api/ptys/clean") return checked(st, body, parse_clean_answer);
  if (get && p == "/api/chat") return plain(st, body, parse_chat_snapshot);
  if (get && p == "/api/chat/block") {
    return field_json(plain_read(st, body, parse_chat_block_answer), [](auto& r) { return json::to_json(r.block); });
  }
  if (post && (p == "/api/chat/send" || p == "/api/chat/stop" || (starts(p, "/api/prompts/") && ends(p, "/answer"))))
    return plain(st, body, parse_json_value);
  if (post && p == "/api/orch/pick") return checked(st, body, parse_json_value);
  if (post && p == "/api/orch/ask") return as_json(ask_answer(st, body));
  if (get && p == "/api/orch/ask") return plain(st, body, parse_orch_ask_stage);
  if (post && p == "/api/orch/about") {
    return field_json(checked_read(st, body, parse_orch_about), [](auto& r) { return json::to_json(r.about); });
  }
  if (get && p == "/api/orch/trees") {
    return field_json(plain_read(st, body, parse_orch_trees), [](auto& r) { return json::to_json(r.trees); });
  }
  if (get && p == "/api/orch/diff") return plain(st, body, parse_worker_changes);
  if (post && (p == "/api/orch/adopt" || p == "/api/orch/release")) return checked(st, body, parse_adopted);
  if (get && p == "/api/actions/run") {
    return field_json(plain_read(st, body, parse_ci_run_answer), [](auto& r) { return json::to_json(r.run); });
  }
  if (get && p == "/api/actions/board") return plain(st, body, parse_ci_board);
  if (get && p == "/api/actions/boards") return plain(st, body, parse_ci_boards);
  if (post && p == "/api/actions/open") return checked(st, body, parse_ci_opened);
  if (get && p == "/api/docs") return plain(st, body, parse_doc_list);
  // Has to come before the /api/docs/ prefix below, which would read this answer as a document
  // with its content.
  if (get && p == "/api/docs/resolve") return plain(st, body, parse_doc_meta);
  if (post && p == "/api/docs") return checked(st, body, parse_doc_meta);
  // Here /links is likewise tested before the general GET. A method not handled inside, such as
  // DELETE, falls through to nullopt.
  if (starts(p, "/api/docs/")) {
    if (get && ends(p, "/links")) return plain(st, body, parse_doc_links);
    if (get) return plain(st, body, parse_doc_with_content);
    if (m == "PATCH") return checked(st, body, parse_doc_meta);
    if (m == "PUT") {
      // A PUT has two outcomes that are not errors, told apart by the key around the document:
      // saved or changed.
      return field_json(doc_put_answer(st, body), [](auto& r) -> std::string {
        if (auto* saved = std::get_if<DocSaved>(&r)) return R"({"saved":)" + json::to_json(saved->doc) + "}";
        return R"({"changed":)" + json::to_json(std::get<DocChanged>(r).doc) + "}";
      });
    }
  }
  if (post && p == "/api/upload") return as_json(upload_answer(st, body));
  if (get && p == "/token") {
    return field_json(plain_read(st, body, parse_token_answer), [](auto& r) { return json::to_json(r.token); });
  }
  if (get && p == "/api/git/status") {
    return field_json(git_status_answer(st, body), [](auto& r) { return git_json(r); });
  }
  if (get && p == "/api/git/diff") {
    return field_json(git_diff_answer(st, body), [](auto& r) { return git_json(r); });
  }
  return std::nullopt;
}

std::optional<Call<std::string>> control(std::string_view m, const Target& t, long st, std::string_view body) {
  auto p = t.path;
  // Gives the status and drops the body, as in "control plane: HTTP 503". The callers test the
  // status before parsing, so an error page is not reported as bad JSON.
  auto status_alone = [&]() -> Call<std::string> { return call_error("control plane: HTTP " + std::to_string(st)); };
  if (m == "GET" && p == "/api/machines") {
    if (!success(st)) return status_alone();
    return as_json(decoded(parse_machine_list(body)));
  }
  if (starts(p, "/api/machines/")) {
    if (m == "POST" && ends(p, "/open")) {
      return field_json(machine_open_answer(st, body), [](auto& r) { return json::to_json(r); });
    }
    if (m == "PATCH") return as_json(machine_rename_answer(st, body));
  }
  // The method is not tested, so a read and a write of settings both come back as the JSON value
  // in the body.
  if (starts(p, "/api/settings")) {
    if (!success(st)) return status_alone();
    return as_json(decoded(parse_json_value(body)));
  }
  return std::nullopt;
}

std::optional<Call<std::string>> identity(std::string_view m, const Target& t, long st, std::string_view body) {
  if (m != "POST") return std::nullopt;
  // Under the issuer, whatever path the issuer has.
  if (ends(t.path, "/protocol/openid-connect/auth/device")) {
    if (!success(st)) return call_error("HTTP " + std::to_string(st));
    return as_json(decoded(parse_device_start(body)));
  }
  // The status is not passed on: in the device flow a login still pending comes with an error
  // status, so the body decides.
  if (ends(t.path, "/protocol/openid-connect/token")) return json::to_json(token_poll_answer(body));
  return std::nullopt;
}

std::optional<Call<std::string>> download(std::string_view m, const Target& t, long st, std::string_view body) {
  if (m != "GET") return std::nullopt;
  // Encoded directly, with no error branch at this level; the status goes into nudge_answer
  // instead.
  if (ends(t.path, "/latest/nudge.json")) return json::to_json(nudge_answer(st, body));
  if (ends(t.path, ".json") && t.path.find("/changelog/") != std::string_view::npos)
    return plain(st, body, decode_changelog_feed);
  return std::nullopt;
}

}  // namespace

std::optional<Call<std::string>> answer_as_json(Service service, std::string_view method, std::string_view target,
                                                long status, std::string_view body) {
  Target t = split(target);
  // There is no default, so a compiler with switch warnings on points out a Service value added
  // without a case. The return below covers a value outside the enum.
  switch (service) {
    case Service::Agent: return agent(method, t, status, body);
    case Service::Control: return control(method, t, status, body);
    case Service::Identity: return identity(method, t, status, body);
    case Service::Download: return download(method, t, status, body);
  }
  return std::nullopt;
}

}  // namespace varlith::core::answers
