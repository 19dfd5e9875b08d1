#include "kelm/chat/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <charconv>

#include "kelm/base/utf8.hpp"
#include "kelm/chat/transcript.hpp"

namespace kelm::chat {

namespace {

constexpr int64_t kTailDefault = 40, kTailMax = 200;
constexpr std::size_t kMaxID = 200;
constexpr int64_t kServiceOutputLimit = 4000, kServiceTextLimit = 64000, kBlockLimit = 1048576;

const char* const kNotice =
    "The chat package of kelm is this project's own work: no part of it is derived from another project.\n"
    "\n"
    "MIT License\n"
    "\n"
    "Copyright (c) the kelm authors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

bool subOK(const std::string& sub) {
  static const RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return RE2::FullMatch(sub, re);
}

std::optional<int64_t> serviceDecimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void error(httpd::ResponseWriter& w, int status, std::string_view message) {
  chat::writeJSON(w, status, Json{{"error", message}});
}

int64_t millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool readable(const std::string& agent) { return agent == "claude" || agent == "codex" || agent == "claude/subagent"; }

}  // namespace

bool validPane(const std::string& pane) {
  static const RE2 re("^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$");
  return RE2::FullMatch(pane, re);
}

std::string resolved::key() const {
  std::string k;
  for (const auto* s : {&agent, &session, &path, &unavailable, &movedTo}) k += *s + '\0';
  return k;
}

Json toJson(const Snapshot& s) {
  Json j = Json::object();
  j["pane"] = s.pane;
  if (!s.agent.empty()) j["agent"] = s.agent;
  if (!s.sessionId.empty()) j["sessionId"] = s.sessionId;
  if (!s.subagent.empty()) j["subagent"] = s.subagent;
  if (!s.unavailable.empty()) j["unavailable"] = s.unavailable;
  if (!s.movedTo.empty()) j["movedTo"] = s.movedTo;
  Json ms = Json::array();
  for (const auto& m : s.messages) ms.push_back(toJson(m));
  j["messages"] = std::move(ms);
  j["hasMore"] = s.hasMore;
  if (s.before != 0) j["before"] = s.before;
  j["turn"] = s.turn ? toJson(*s.turn) : Json(nullptr);
  if (s.since != 0) j["since"] = s.since;
  if (!s.cause.empty()) j["cause"] = s.cause;
  return j;
}

void writeJSON(httpd::ResponseWriter& w, int status, const Json& v) {
  w.header().set("content-type", "application/json;charset=utf-8");
  w.header().set("cache-control", "no-store");
  w.write_header(status);
  w.write(v.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void writeResult(httpd::ResponseWriter& w, const Result<Json>& r) {
  if (r) return chat::writeJSON(w, 200, *r);
  chat::writeJSON(w, httpd::statusOf(r.error().kind()), httpd::errorBody(r.error()));
}

std::shared_ptr<Service> Service::New(Options o) { return std::shared_ptr<Service>(new Service(std::move(o))); }

int Service::Level() const { return o_.Tmux ? 2 : 1; }

std::size_t Service::hubCount() {
  std::lock_guard l(mu_);
  return hubs_.size();
}

void Service::routes(httpd::Table& t) {
  t.add(httpd::exact("chat", "GET", "/api/chat/notice", KELM_HANDLER(Service::notice)));
  auto notAllowed = [](httpd::ResponseWriter& w) { error(w, 405, "method not allowed"); };
  t.add(httpd::refusing(httpd::exact("chat", "GET", "/api/chat", KELM_HANDLER(Service::transcript)), notAllowed));
  t.add(httpd::refusing(httpd::exact("chat", "GET", "/api/chat/block", KELM_HANDLER(Service::blockOf)), notAllowed));
  t.add(httpd::refusing(httpd::exact("chat", "GET", "/api/chat/stream", KELM_HANDLER(Service::stream)), notAllowed));
  // Typing needs the multiplexer's runner: without one the paths are not
  // the service's to answer.
  for (auto e : {httpd::exact("chat", "POST", "/api/chat/send", KELM_HANDLER(Service::typeSend)),
                 httpd::exact("chat", "POST", "/api/chat/stop", KELM_HANDLER(Service::typeStop))}) {
    e.refuse = [this](httpd::ResponseWriter& w, const httpd::Request&) {
      if (!o_.Tmux) return false;
      error(w, 405, "method not allowed");
      return true;
    };
    t.add(std::move(e));
  }
}

void Service::notice(httpd::ResponseWriter& w, httpd::Request&) {
  w.header().set("content-type", "text/plain; charset=utf-8");
  w.write_header(200);
  w.write(kNotice);
}

std::optional<Service::Asked> Service::asked(httpd::ResponseWriter& w, const httpd::Request& r, bool typing) const {
  if (o_.IsOwner && !o_.IsOwner(r)) return error(w, 403, "read-only"), std::nullopt;
  Asked a;
  a.tail = kTailDefault;
  a.pane = r.query.get("pane");
  if (!validPane(a.pane)) return error(w, 400, "bad pane"), std::nullopt;
  a.sub = r.query.get("subagent");
  if (!a.sub.empty() && (typing || !subOK(a.sub))) return error(w, 400, "bad subagent"), std::nullopt;
  if (typing) return a;
  if (std::string t = r.query.get("tail"); !t.empty()) {
    auto v = serviceDecimal(t);
    if (!v || *v <= 0) return error(w, 400, "bad tail"), std::nullopt;
    a.tail = std::min(*v, kTailMax);
  }
  return a;
}

bool Service::typeSend(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!o_.Tmux) return false;
  auto a = asked(w, r, true);
  if (!a) return true;
  chat::writeResult(w, send(mux::Ctx(), a->pane, r.body, ""));
  return true;
}

bool Service::typeStop(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!o_.Tmux) return false;
  auto a = asked(w, r, true);
  if (!a) return true;
  chat::writeResult(w, stop(a->pane));
  return true;
}

void Service::blockOf(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto a = asked(w, r, false)) block(w, a->pane, a->sub, r.query.get("id"), r);
}

void Service::stream(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto a = asked(w, r, false)) listen(w, r, a->pane, a->sub, a->tail);
}

void Service::transcript(httpd::ResponseWriter& w, httpd::Request& r) {
  auto a = asked(w, r, false);
  if (!a) return;
  int64_t before = 0;
  if (std::string b = r.query.get("before"); !b.empty()) {
    auto v = serviceDecimal(b);
    if (!v || *v < 0) return error(w, 400, "bad before");
    before = *v;
  }
  snapshot(w, a->pane, a->sub, a->tail, before);
}

resolved Service::resolve(const std::string& pane) const {
  resolved res;
  std::optional<PaneSource> src;
  if (o_.Source) src = o_.Source(pane);
  if (!src || src->Source.Agent.empty()) {
    res.unavailable = "no-agent";
    return res;
  }
  res.agent = src->Source.Agent;
  res.session = src->Source.SessionID;
  res.submitted = src->Source.Submitted;
  res.stopped = src->Source.Stopped;
  if (!readable(res.agent)) {
    res.unavailable = "unsupported-agent";
  } else if (!src->MovedTo.empty()) {
    res.unavailable = "moved";
    res.movedTo = src->MovedTo;
  } else {
    res.path = Locate(src->Source);
    if (res.path.empty()) res.unavailable = "no-transcript";
  }
  return res;
}

resolved Service::resolveRef(const std::string& pane, const std::string& subagent) const {
  resolved res = resolve(pane);
  if (subagent.empty() || res.path.empty()) return res;
  if (res.agent != "claude") {
    resolved only;
    only.agent = res.agent;
    only.session = res.session;
    only.unavailable = "unsupported-agent";
    return only;
  }
  res.path = LocateSubagent(res.path, subagent);
  res.agent = "claude/subagent";
  if (res.path.empty()) res.unavailable = "no-transcript";
  return res;
}

Result<Snapshot> Service::window(const std::string& pane, const std::string& subagent, int64_t end, int64_t before,
                                 int64_t tail, const resolved& res, Snapshot* partial) const {
  Snapshot s;
  s.pane = pane;
  s.agent = res.agent == "claude/subagent" ? "claude" : res.agent;
  s.sessionId = res.session;
  s.subagent = subagent;
  s.unavailable = res.unavailable;
  s.movedTo = res.movedTo;
  if (res.path.empty()) return s;
  auto t = readTail(res.path, res.agent, end, before, tail);
  if (!t) {
    if (partial) *partial = std::move(s);
    return fail(t.error());
  }
  for (const auto& m : t->messages) s.messages.push_back(Clip(kServiceOutputLimit, kServiceTextLimit, m));
  s.hasMore = t->more;
  s.before = t->first;
  s.turn = t->turn;
  if (subagent.empty()) {
    if (auto mod = notRecording(res.path, res.submitted, res.stopped, Clock::now())) {
      s.unavailable = "not-recording";
      s.since = millis(*mod);
      if (o_.NotRecordingCause) s.cause = o_.NotRecordingCause(pane);
    }
  }
  return s;
}

std::optional<Clock::time_point> notRecording(const std::string& path, Clock::time_point submitted,
                                              Clock::time_point stopped, Clock::time_point now) {
  if (path.empty() || submitted == Clock::time_point{} || stopped < submitted) return std::nullopt;
  if (now - stopped <= std::chrono::nanoseconds(4999999999)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto mod = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mod < submitted - std::chrono::seconds(2)) return mod;
  return std::nullopt;
}

void Service::snapshot(httpd::ResponseWriter& w, const std::string& pane, const std::string& subagent, int64_t tail,
                       int64_t before) {
  resolved res = resolveRef(pane, subagent);
  Snapshot partial;
  auto s = window(pane, subagent, -1, before, tail, res, &partial);
  if (!s) {
    if (s.error().message() == errNotRecordStart().message()) {
      error(w, 400, "bad before");
      return;
    }
    partial.unavailable = "no-transcript";
    chat::writeJSON(w, 200, toJson(partial));
    return;
  }
  chat::writeJSON(w, 200, toJson(*s));
}

void Service::block(httpd::ResponseWriter& w, const std::string& pane, const std::string& subagent,
                    const std::string& id, const httpd::Request& r) {
  resolved res = resolveRef(pane, subagent);
  if (res.path.empty()) {
    error(w, 404, res.unavailable);
    return;
  }
  if (id.empty() || id.size() > kMaxID) {
    error(w, 400, "bad id");
    return;
  }
  auto m = findMessage(res.path, res.agent, id);
  if (!m) {
    error(w, 404, "no such message");
    return;
  }
  Message full = Clip(kBlockLimit, kBlockLimit, *m);
  if (std::string i = r.query.get("i"); !i.empty()) {
    auto v = serviceDecimal(i);
    if (!v || *v < 0 || *v >= int64_t(full.blocks.size())) {
      error(w, 404, "no such block");
      return;
    }
    chat::writeJSON(w, 200, Json{{"block", toJson(full.blocks[std::size_t(*v)])}, {"i", *v}, {"id", full.id}});
    return;
  }
  Json bs = Json::array();
  for (const auto& b : full.blocks) bs.push_back(toJson(b));
  chat::writeJSON(w, 200, Json{{"blocks", std::move(bs)}, {"id", full.id}});
}

std::optional<Message> findMessage(const std::string& path, std::string_view agent, std::string_view id) {
  auto dec = newDecoder(agent);
  if (!dec) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  if (id.size() > 1 && id[0] == 'o') {
    if (auto off = serviceDecimal(id.substr(1)); off && *off >= 0) {
      if (*off > 0) {
        char prev = 0;
        if (::pread(fd, &prev, 1, *off - 1) != 1 || prev != '\n') return std::nullopt;
      }
      std::string line;
      char buf[65536];
      for (int64_t at = *off;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        std::string_view got(buf, std::size_t(n));
        auto nl = got.find('\n');
        line.append(got.substr(0, nl));
        if (int64_t(line.size()) > kMaxLine) return std::nullopt;
        if (nl != std::string_view::npos) break;
        at += n;
      }
      while (!line.empty() && line.back() == '\r') line.pop_back();
      auto d = dec->decode(line, *off);
      if (d.message && d.message->id == id) return d.message;
      return std::nullopt;
    }
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::string needle = "\"" + std::string(id) + "\"";
  std::optional<Message> found;
  (void)readBack(fd, lineEnd(fd, st.st_size), [&](int64_t off, std::string_view data) {
    if (data.find(needle) == std::string_view::npos) return true;
    auto d = dec->decode(data, off);
    if (d.message && d.message->id == id) {
      found = std::move(d.message);
      return false;
    }
    return true;
  });
  return found;
}

// Last turn and last question.

TurnEnd lastTurn(const std::vector<Message>& messages) {
  TurnEnd t;
  t.Known = true;
  std::vector<std::string> texts;  // newest first
  bool first = true;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Message& m = *it;
    if (m.role == "user") break;
    if (m.role == "system") {
      for (const auto& b : m.blocks)
        if (b.type == "interrupted") t.Interrupted = true;
    } else if (m.role == "assistant") {
      std::string text;
      bool any = false;
      for (const auto& b : m.blocks) {
        if (b.type != "text" || detail::blank(b.text)) continue;
        text += (any ? "\n" : "") + b.text;
        any = true;
      }
      if (!any) continue;
      if (first && m.error) t.Error = text;
      first = false;
      texts.push_back(std::move(text));
    }
  }
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) t.Answer += (t.Answer.empty() ? "" : "\n\n") + *it;
  return t;
}

TurnEnd Service::LastTurn(const std::string& pane) {
  auto w = window(pane, "", -1, 0, 40, resolveRef(pane, ""));
  if (!w) return TurnEnd{};
  return lastTurn(w->messages);
}

std::string Service::LastAsked(const std::string& pane) {
  auto w = window(pane, "", -1, 0, 80, resolveRef(pane, ""));
  if (!w) return "";
  for (auto it = w->messages.rbegin(); it != w->messages.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& b : it->blocks) {
      if (b.type != "text") continue;
      std::string_view t = detail::trimSpace(b.text);
      if (t.empty() || t.starts_with("[kelm]") || t.starts_with("<task-notification>")) continue;
      std::string first(detail::trimSpace(t.substr(0, t.find('\n'))));
      if (utf8_length(first) > 80) first = first.substr(0, utf8_prefix(first, 79)) + "…";
      return first;
    }
  }
  return "";
}

}  // namespace kelm::chat
