// The watch engine's paths of the agent's API: the agents snapshot and its
// stream, the hook intake and answers to prompts.
#include "kelm/watch/api.hpp"

#include <re2/re2.h>

#include "kelm/stream/stream.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

constexpr std::size_t kBodyLimit = 65536;

void answer(httpd::ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}});
}
void failure(httpd::ResponseWriter& w, int status, const char* error) { answer(w, status, Json{{"error", error}}); }

// Hook events come from the machine's own hook client: with the token (or
// no authentication at all), and not through the tunnel.
bool local(const httpd::Request& r) { return r.owner && !r.header.has("cf-connecting-ip"); }

const RE2& answerPath() {
  static const RE2 re("^/api/prompts/([0-9a-f]{24})/answer$");
  return re;
}

// One AskAnswer list, or none when it does not decode.
std::optional<std::vector<AskAnswer>> decodeAnswers(const Json& j) {
  if (!j.is_array() || j.empty()) return std::nullopt;
  std::vector<AskAnswer> out;
  for (const auto& a : j) {
    if (!a.is_object()) return std::nullopt;
    AskAnswer x;
    if (auto o = a.find("options"); o != a.end() && !o->is_null()) {
      if (!o->is_array()) return std::nullopt;
      for (const auto& n : *o) {
        if (!n.is_number_integer()) return std::nullopt;
        x.options.push_back(n.get<int>());
      }
    }
    if (auto t = a.find("text"); t != a.end() && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      x.text = t->get<std::string>();
    }
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

void Watcher::routes(httpd::Table& t) { api_->routes(t, *gates_); }

void WatchAPI::routes(httpd::Table& t, GateTable& gates) {
  t.add(httpd::exact("watch", "GET", "/api/agents", KELM_HANDLER(WatchAPI::serveAgents)));
  t.add(httpd::exact("watch", "GET", "/api/agents/stream", KELM_HANDLER(WatchAPI::serveStream)));
  gates.routes(t);
  t.add(httpd::exact("watch", "POST", "/api/hook", KELM_HANDLER(WatchAPI::serveHook)));
  t.add(httpd::exact("watch", "GET", "/api/graph", KELM_HANDLER(WatchAPI::serveGraph)));
  // An answer's path names the prompt; any other path below is not ours.
  auto answer = httpd::prefix("watch", "POST", "/api/prompts/", KELM_HANDLER(WatchAPI::serveAnswer));
  answer.suffix = "/answer";
  answer.refuse = [](httpd::ResponseWriter& w, const httpd::Request& r) {
    if (!RE2::FullMatch(r.path, answerPath())) return false;
    failure(w, 405, "method not allowed");
    return true;
  };
  t.add(std::move(answer));
}

void WatchAPI::serveAgents(httpd::ResponseWriter& w, httpd::Request&) { answer(w, 200, Json(w_.snapshot())); }

void WatchAPI::serveGraph(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string session = r.query.get("session");
  Json out = session.empty() ? w_.GraphList() : Json(w_.GraphOf(session));
  httpd::writeJSON(w, 200, out, {{"cache-control", "no-store"}});
}

void WatchAPI::serveStream(httpd::ResponseWriter& w, httpd::Request& r) {
  auto s = stream::Serve(w, r);
  if (!s) return;
  auto sub = w_.Subscribe();
  if (!s->send("snapshot", sub.snapshot.seq, Json(sub.snapshot))) {
    sub.cancel();
    return;
  }
  auto cancel = sub.cancel;
  s->on_close(cancel);
  // Events go straight into the stream's own queue, which never blocks: no
  // thread waits per subscriber. The queue holds the stream until either
  // ends (the stream's close cancels the subscription, which lets go).
  sub.queue->attach([s](const StreamEvent& e) { return s->send_encoded(e.Name, e.Seq, e.encoded()); });
  if (sub.queue->closed()) {
    s->end();
    cancel();
  }
}

void WatchAPI::serveHook(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!local(r)) return failure(w, 403, "local only");
  // Bytes past the limit are not read, so an over-long body does not decode.
  std::string_view body = r.body;
  if (body.size() > kBodyLimit) body = body.substr(0, kBodyLimit);
  auto e = decodeEvent(body);
  if (!e || !((!e->pane.empty() && e->pane.starts_with("%")) || (e->pane.empty() && e->background)))
    return failure(w, 400, "bad event");
  w_.Hook(e->kind, e->pane, e->socket, e->event, e->at, e->data, e->replay, e->background);
  answer(w, 200, Json{{"ok", true}});
}

bool WatchAPI::serveAnswer(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id;
  if (!RE2::FullMatch(r.path, answerPath(), &id)) return false;
  answerTo(w, r, id);
  return true;
}

void WatchAPI::answerTo(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id) {
  std::string_view body = r.body;
  if (body.size() > kBodyLimit) body = body.substr(0, kBodyLimit);
  auto j = parse_json(body);
  if (!j || !j->is_object()) return failure(w, 400, "bad answer");
  std::optional<std::vector<AskAnswer>> answers;
  std::optional<int> option;
  std::optional<std::string> text;
  if (auto a = j->find("answers"); a != j->end() && !a->is_null()) {
    answers = decodeAnswers(*a);
    if (!answers) return failure(w, 400, "bad answer");
  } else {
    if (auto o = j->find("option"); o != j->end() && !o->is_null()) {
      if (!o->is_number_integer() || o->get<int64_t>() != int64_t(int(o->get<int64_t>())))
        return failure(w, 400, "bad answer");
      option = o->get<int>();
    }
    if (auto t = j->find("text"); t != j->end() && !t->is_null()) {
      if (!t->is_string()) return failure(w, 400, "bad answer");
      text = t->get<std::string>();
    }
    if (!option && !text) return failure(w, 400, "bad answer");
  }
  Result<Json> res;
  if (w_.isGate(id))
    res = answers ? Result<Json>(fail(Error(ErrorKind::BadInput, "bad answer"))) : w_.AnswerGate(id, option, text);
  else if (answers)
    res = w_.AnswerSteps(id, *answers);
  else
    res = w_.Answer(id, option, text);
  httpd::writeResult(w, res, {{"cache-control", "no-store"}});
}

}  // namespace kelm::watch
