/*
 * Turns each chat action into an HTTP exchange and its answer into a Result. Each job first
 * resolves its connector with connect_target and passes a failure there straight on. Then it
 * either hands the target to a core call (stream, snapshot, agents) or builds a request, sends it
 * and reads the status and body itself. The body builders only make text, and answer_job takes a
 * body that is already encoded. The jobs share no state: parameters are taken by value, so they
 * stay alive in the coroutine while it waits.
 */
#include "desktop/app/views/chat/jobs.hpp"

#include <algorithm>

#include "desktop/core/api.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::chat {

namespace kc = varlith::core;

namespace {

constexpr auto kSendLimit = std::chrono::seconds(20);

kc::HttpRequest api_request(std::string_view method, const kc::ApiTarget& t, std::string_view path,
                            const kc::Query& q) {
  auto rq = kc::build_api_request(method, t, std::string(path) + "?" + kc::form_encode(q));
  rq.headers.emplace_back("accept", "application/json");
  return rq;
}

// A body that failed to arrive or to parse becomes a default value instead of an error, so callers
// can still judge the answer by its status.
kc::json::Value body_value(const kc::HttpResponse& r) {
  if (r.body_error) return {};
  auto v = kc::answers::parse_json_value(r.body);
  return v ? std::move(*v) : kc::json::Value{};
}

// A refusal's words: `reason`, else `error`, when they are texts.
kc::Error refusal_error(const kc::HttpResponse& r) {
  auto body = body_value(r);
  // The keys are tried in order: {"reason":"busy","error":"x"} gives "busy", and a `reason` that
  // is a number falls through to `error`.
  for (auto key : {"reason", "error"})
    if (auto* v = body.find(key); v && v->string()) return kc::Error{*v->string(), {}, {}};
  return kc::status_error(r.status);
}

bool header_safe(std::string_view s) {
  // The cast keeps bytes from 0x80 up acceptable; where char is signed they would compare as
  // negative and be refused. Tab passes, CR and LF do not.
  return std::none_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

std::string send_body(std::string_view text, bool force) {
  std::string body = "{\"text\":";
  kc::json::write_string(body, text);
  body += ",\"mode\":\"send\",\"force\":";
  body += force ? "true}" : "false}";
  return body;
}

// Choice{1} gives {"option":1} and ChoiceWithText{1, "x"} gives {"option":1,"text":"x"}; the index
// counts from zero.
std::string prompt_answer_body(const PromptAnswer& a) {
  std::string body = "{";
  auto option = [&](std::size_t i) { body += "\"option\":" + std::to_string(i); };
  auto text = [&](const std::string& t) {
    body += "\"text\":";
    kc::json::write_string(body, t);
  };
  if (auto* c = std::get_if<prompt_answer::Choice>(&a)) option(c->index);
  else if (auto* w = std::get_if<prompt_answer::ChoiceWithText>(&a)) {
    option(w->index);
    body += ",";
    text(w->text);
  } else text(std::get<prompt_answer::Text>(a).text);
  return body + "}";
}

kc::Task<kc::Result<kc::Receiver<kc::ChatEvent>>> stream_job(kc::Connector c, kc::ChatRef ref, bool fresh) {
  auto t = co_await kc::connect_target(c, fresh);
  if (!t) co_return kc::fail(t.error());
  const std::string* credential = nullptr;
  if (auto* tok = std::get_if<kc::TokenAuth>(&t->auth)) credential = &tok->token;
  else credential = &std::get<kc::CookieAuth>(t->auth).cookie;
  // credential points into t, so this check has to come before t is moved into the call below.
  if (!header_safe(*credential)) co_return kc::fail("the machine's credential cannot be sent as a header");
  co_return co_await kc::open_chat_stream(std::move(*t), std::move(ref), kTail);
}

kc::Task<kc::Result<kc::chat::Snapshot>> snapshot_job(kc::Connector c, kc::ChatRef ref, std::optional<std::int64_t> before) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::get_chat(std::move(*t), std::move(ref), kTail, before);
}

kc::Task<kc::Result<kc::agents::Agents>> agents_job(kc::Connector c) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::get_agents(std::move(*t));
}

kc::Task<kc::Result<kc::SendOutcome>> send_job(kc::Connector c, std::string pane, std::string text, bool force) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  kc::Query q{{"pane", pane}};
  auto rq = api_request("POST", *t, "/api/chat/send", q);
  rq.timeout = kSendLimit;
  rq.headers.emplace_back("content-type", "application/json");
  rq.body = send_body(text, force);
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(r.error());
  // Status is not tested beforehand: the reader gets refusals too, together with whatever
  // body_value could make of them.
  auto outcome = kc::read_send_answer(r->status, body_value(*r));
  if (!outcome) {
    kc::Error e{outcome.error(), {}, {}};
    // A bare status keeps its number, so its wording can name it.
    if (outcome.error() == "HTTP " + std::to_string(r->status)) e = kc::status_error(r->status);
    co_return kc::fail(std::move(e));
  }
  co_return std::move(*outcome);
}

kc::Task<kc::Result<void>> stop_job(kc::Connector c, std::string pane) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  kc::Query q{{"pane", pane}};
  auto r = co_await kc::http_send(api_request("POST", *t, "/api/chat/stop", q));
  if (!r) co_return kc::fail(r.error());
  // Only 200 counts as stopped; even a 204 would go to refusal_error.
  if (r->status == 200) co_return kc::Result<void>{};
  co_return kc::fail(refusal_error(*r));
}

kc::Task<kc::Result<void>> answer_job(kc::Connector c, std::string prompt_id, std::string body) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  // api_request would add a "?" even with no pairs, so this path is built directly and the accept
  // header is set here.
  auto rq = kc::build_api_request("POST", *t, "/api/prompts/" + kc::encode_doc_path_segment(prompt_id) + "/answer");
  rq.headers.emplace_back("accept", "application/json");
  rq.headers.emplace_back("content-type", "application/json");
  rq.body = std::move(body);
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(r.error());
  if (r->status == 200) co_return kc::Result<void>{};
  auto v = body_value(*r);
  if (auto* e = v.find("error"); e && e->string()) {
    // Both codes get one sentence meant for the user; other error texts pass through as they came.
    if (*e->string() == "answered" || *e->string() == "stale")
      co_return kc::fail("It was already answered at the computer.");
    co_return kc::fail(*e->string());
  }
  co_return kc::fail(kc::status_error(r->status));
}

kc::Task<kc::Result<kc::chat::Block>> block_job(kc::Connector c, kc::ChatRef ref, std::string id, std::size_t index) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  kc::Query q = kc::chat_query_pairs(ref);
  q.emplace_back("id", id);
  q.emplace_back("i", std::to_string(index));
  auto r = co_await kc::http_send(api_request("GET", *t, "/api/chat/block", q));
  if (!r) co_return kc::fail(r.error());
  if (r->status < 200 || r->status > 299) co_return kc::fail(kc::status_error(r->status));
  // body_value would hide a body that failed to arrive; here the body is the result, so its error
  // is reported.
  if (r->body_error) co_return kc::fail(*r->body_error);
  auto a = kc::answers::parse_chat_block_answer(r->body);
  if (!a) co_return kc::fail(a.error().text());
  co_return std::move(a->block);
}

}  // namespace varlith::chat
