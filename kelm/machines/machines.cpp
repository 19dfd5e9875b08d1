/*
 * Answers HTTP requests about the account's other machines and synced settings by asking those
 * machines and the control plane. Handlers hand the slow work to a lane with a time limit and
 * answer 502 when it runs out. For the agents list, read shares one gathering among its callers,
 * and readNow builds it from a cached machine list plus one thread per online machine. The mutex
 * mu_ guards those caches and the panes last seen, and it must be free while a gathering runs. The
 * proxies share forwardControl, which passes the control plane's bytes through unchanged once
 * their size and JSON are checked.
 */
#include "kelm/machines/machines.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kelm/account/account.hpp"
#include "kelm/base/format.hpp"

namespace kelm::machines {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::string>> kNoStore = {{"cache-control", "no-store"}};

// Writes an error as a JSON object with one key. With noStore unset the answer carries no cache
// header from here, so callers whose refusal may soon change, such as being signed out, pass true.
void refuse(httpd::ResponseWriter& w, int status, const std::string& error, bool noStore = false) {
  httpd::writeJSON(w, status, Json{{"error", error}}, noStore ? kNoStore : decltype(kNoStore){});
}

// A call that outlived its wait.
void noAnswer(httpd::ResponseWriter& w) { refuse(w, 502, "the control plane did not answer", true); }

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens. The ranges are spelled out
// so the result does not depend on the locale; "a b" fails on its space.
bool sessionName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Falls back to the bare number, such as "503", so that an error message does not end in nothing
// when the response has no status text.
std::string statusLine(const http::Response& res) {
  return res.status_text.empty() ? std::to_string(res.status) : res.status_text;
}

// A missing key and a value of another type both read as an empty string, so callers can take
// fields from foreign JSON without checking types first. The value j must be an object or null.
std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Zero stands for a missing or non-numeric value as well as a real 0. Callers that leave out zero
// fields, such as since, rely on that.
int64_t num(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// The query of an address rewritten with w set and its keys in alphabetical order.
std::string withWindow(const std::string& location, int64_t window) {
  // The fragment is cut off first, so a question mark inside it is not taken for the start of the
  // query, and it goes back on at the end.
  auto hash = location.find('#');
  std::string frag = hash == std::string::npos ? "" : location.substr(hash);
  std::string head = location.substr(0, hash);
  auto q = head.find('?');
  std::string path = head.substr(0, q);
  std::vector<std::pair<std::string, std::string>> items;
  if (q != std::string::npos) items = httpd::Query(std::string_view(head).substr(q + 1)).items();
  // Every w already present is dropped, so the new one is the sole value. With window 2,
  // "/?k=key1&b=2" becomes "/?b=2&k=key1&w=2".
  std::erase_if(items, [](const auto& p) { return p.first == "w"; });
  items.emplace_back("w", std::to_string(window));
  // The sort is stable so that repeated keys keep their relative order, which may matter to
  // whoever reads the query.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = path + "?";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? "&" : "") + query_escape(items[i].first) + "=" + query_escape(items[i].second);
  return out + frag;
}

}  // namespace

// One static object for the whole process, so that openMachine can return it and serveOpen can
// recognise it with is() and answer 409.
const Error& errOffline() {
  static const Error e = Error::sentinel("offline");
  return e;
}

// Copies a chosen set of fields, so whatever else a pane holds, including the text of its prompt,
// stays out of the answer. Empty strings and a zero since are left out, while id, session, window,
// pane, agent and state are present even when empty or 0.
Json elsewherePane(const Json& p) {
  Json out{{"id", str(p, "id")}, {"session", str(p, "session")}, {"window", num(p, "window")}};
  if (auto v = str(p, "windowName"); !v.empty()) out["windowName"] = v;
  out["pane"] = num(p, "pane");
  out["agent"] = str(p, "agent");
  if (auto v = str(p, "title"); !v.empty()) out["title"] = v;
  // A pane with a prompt that is not null is reported as "waiting", whatever its own state says:
  // "idle" with a question pending becomes "waiting".
  bool asking = p.contains("prompt") && !p["prompt"].is_null();
  out["state"] = asking ? std::string("waiting") : str(p, "state");
  if (auto v = num(p, "since")) out["since"] = v;
  if (p.contains("subagents") && p["subagents"].is_object() && p["subagents"].contains("items") &&
      p["subagents"]["items"].is_array() && !p["subagents"]["items"].empty())
    out["subagents"] = p["subagents"]["items"];
  if (p.contains("orch") && p["orch"].is_object()) {
    const Json& o = p["orch"];
    Json orch = Json::object();
    for (const char* k : {"run", "role", "parent", "name"})
      if (auto v = str(o, k); !v.empty()) orch[k] = v;
    // The flag is written when true and omitted when false, so a reader must take its absence as
    // not done.
    if (o.contains("done") && o["done"].is_boolean() && o["done"].get<bool>()) orch["done"] = true;
    if (auto v = str(o, "worktree"); !v.empty()) orch["worktree"] = v;
    if (!orch.empty()) out["orch"] = std::move(orch);
  }
  return out;
}

namespace {
void notAllowed(httpd::ResponseWriter& w) { refuse(w, 405, "method not allowed"); }
}  // namespace

void Elsewhere::routes(httpd::Table& t) {
  t.add(httpd::refusing(
      httpd::with(httpd::exact("machines", "GET", "/api/machines/agents", KELM_HANDLER(Elsewhere::agents)),
                  {.jsonRefusal = true}),
      notAllowed));
  t.add(httpd::refusing(
      httpd::with(httpd::exact("machines", "POST", "/api/machines/open", KELM_HANDLER(Elsewhere::open)),
                  {.jsonRefusal = true}),
      notAllowed));
}

// Other machines and the control plane may be slow: their calls run on the
// service's own threads.
void Elsewhere::agents(httpd::ResponseWriter& w, httpd::Request& r) {
  // The lane's 35 s is longer than the 30 s deadline in serveAgents, so a gathering that keeps to
  // its deadline still gets to send its own answer before noAnswer steps in.
  lane_.serve(w, r, 35s, [this](httpd::ResponseWriter& lw, httpd::Request& lr) { serveAgents(lw, lr); }, noAnswer);
}

void Elsewhere::open(httpd::ResponseWriter& w, httpd::Request& r) {
  // Checked before the request takes a place on the lane, so pages of other origins cannot occupy
  // its threads.
  if (!httpd::sameOrigin(r)) return refuse(w, 403, "cross-origin request refused");
  lane_.serve(w, r, 20s, [this](httpd::ResponseWriter& lw, httpd::Request& lr) { serveOpen(lw, lr); }, noAnswer);
}

void Elsewhere::serveAgents(httpd::ResponseWriter& w, httpd::Request&) {
  auto got = read(Ctx().with_timeout(30s));
  if (!got) {
    if (got.error().is(account::ErrNotSignedIn())) refuse(w, 404, "not signed in", true);
    else refuse(w, 502, "the control plane did not answer", true);
    return;
  }
  httpd::writeJSON(w, 200, Json{{"here", o_.Self ? o_.Self() : std::string()}, {"machines", *got}}, kNoStore);
}

// Lets one caller gather while the others wait for its result. Within fresh of the last success
// the stored answer is returned without asking anyone.
Result<Json> Elsewhere::read(const Ctx& ctx) {
  std::unique_lock lk(mu_);
  if (last_ && at_ && Clock::now() - *at_ < fresh) return *last_;
  if (reading_) {
    // A waiter gives up at its own deadline, or after 30 s if it has none, without disturbing the
    // gathering in progress.
    auto until = ctx.deadline().value_or(Clock::now() + 30s);
    if (!cv_.wait_until(lk, until, [&] { return !reading_; })) return fail("context deadline exceeded");
    // The waiter takes whatever answer is stored. If the gathering it waited for failed, that is
    // the previous success, and "no answer" comes back when there has not been one.
    if (last_) return *last_;
    return fail("no answer");
  }
  reading_ = true;
  // The lock must be released here: readNow and machines take mu_ themselves, and it is not
  // recursive. It also lets other callers in to wait on cv_.
  lk.unlock();
  auto got = readNow(ctx);
  lk.lock();
  // A failure leaves last_ and at_ as they were, so it is not cached, and the next caller past the
  // fresh period gathers again.
  if (got) {
    last_ = *got;
    at_ = Clock::now();
  }
  reading_ = false;
  cv_.notify_all();
  return got;
}

// Has its own, longer cache than read: with the defaults, gatherings 5 s apart reuse a list for up
// to 30 s. The lock is not held during the List call, and a failed call leaves the old list in
// place but returns the error.
Result<std::vector<ListedMachine>> Elsewhere::machines(const Ctx& ctx) {
  {
    std::lock_guard lk(mu_);
    if (listAt_ && Clock::now() - *listAt_ < listFresh) return list_;
  }
  if (!o_.List) return fail("no machine list");
  auto got = o_.List(ctx);
  if (!got) return got;
  std::lock_guard lk(mu_);
  list_ = *got;
  listAt_ = Clock::now();
  return list_;
}

// Asks the online machines in parallel, so the wait is about that of the slowest and not the sum.
// It fails as a whole when the list cannot be had; a single machine's failure becomes an error
// field in its entry. Must be called without mu_ held.
Result<Json> Elsewhere::readNow(const Ctx& ctx) {
  auto list = machines(ctx);
  if (!list) return fail(list.error());
  std::string self = o_.Self ? o_.Self() : std::string();
  std::mutex outMu;
  std::vector<std::pair<std::string, Json>> out;
  std::vector<std::thread> tasks;
  for (const auto& m : *list) {
    // Entries without a slug cannot be addressed, and this machine's own agents do not belong in a
    // list of the others.
    if (m.slug.empty() || m.slug == self) continue;
    // A machine over the plan's limit is treated as offline even when its state says "online", so
    // it is not asked.
    bool online = m.state == "online" && !m.overLimit;
    if (!online) {
      Json panes = Json::array();
      {
        // Tasks started earlier in this loop may already be writing seen_, hence the lock. A
        // machine not seen before gets an empty list here and so shows no panes.
        std::lock_guard lk(mu_);
        for (const auto& p : seen_[m.slug]) {
          // Works on a copy, so seen_ keeps the state and subagents as they were last reported.
          Json q = p;
          q["state"] = "offline";
          q.erase("subagents");
          panes.push_back(std::move(q));
        }
      }
      Json e{{"slug", m.slug}, {"name", m.name}, {"online", false}};
      if (m.seen) e["since"] = m.seen;
      e["panes"] = std::move(panes);
      // This lock too is needed because running tasks append to out. It is taken after mu_ is
      // released, here and in the tasks, so the two are not held together.
      std::lock_guard lk(outMu);
      out.emplace_back(m.slug, std::move(e));
      continue;
    }
    // The locals captured by reference stay alive because the threads are joined before this
    // function returns.
    tasks.emplace_back([&, m] {
      Json e{{"slug", m.slug}, {"name", m.name}, {"online", true}, {"panes", Json::array()}};
      auto got = o_.Agents ? o_.Agents(ctx.with_timeout(4s), m.slug) : Result<std::vector<Json>>(fail("no agents"));
      if (!got) {
        // The machine stays listed as online with no panes and the reason beside them. Its entry
        // in seen_ is untouched, so the earlier panes can still be shown once it goes offline.
        e["error"] = got.error().message();
      } else {
        std::vector<Json> panes;
        for (const auto& p : *got) panes.push_back(elsewherePane(p));
        // Copied and not moved, because the same panes go into seen_ just below.
        for (const auto& p : panes) e["panes"].push_back(p);
        std::lock_guard lk(mu_);
        seen_[m.slug] = std::move(panes);
      }
      std::lock_guard lk(outMu);
      out.emplace_back(m.slug, std::move(e));
    });
  }
  for (auto& t : tasks) t.join();
  // Threads finish in varying order; sorting by slug gives the same answer for the same machines.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json result = Json::array();
  for (auto& [slug, e] : out) result.push_back(std::move(e));
  return result;
}

void Elsewhere::serveOpen(httpd::ResponseWriter& w, httpd::Request& r) {
  // A body over 4096 bytes is not parsed but becomes a discarded value, which then fails the
  // object test like malformed JSON and gets the 400 for a missing machine.
  Json body = r.body.size() <= 4096 ? Json::parse(r.body, nullptr, false) : Json(Json::value_t::discarded);
  std::string slug, session;
  std::optional<int64_t> window;
  bool ok = body.is_object();
  if (ok) {
    auto field = [&](const char* k) { return body.contains(k) ? &body[k] : nullptr; };
    // Null counts as absent for each field, while a wrong type clears ok. The comma expression
    // assigns the value after the type check has passed and then yields true.
    if (auto* s = field("slug"); s && !s->is_null()) ok = ok && s->is_string() && (slug = s->get<std::string>(), true);
    if (auto* s = field("session"); s && !s->is_null())
      ok = ok && s->is_string() && (session = s->get<std::string>(), true);
    // Only integers pass: 2 is accepted, 2.5 and "2" are refused.
    if (auto* x = field("window"); x && !x->is_null())
      ok = ok && x->is_number_integer() && (window = x->get<int64_t>(), true);
  }
  // The slug is checked before use because openMachine puts it into a request path as it stands.
  if (!ok || !remote::validSlug(slug)) return refuse(w, 400, "a machine is required");
  if (o_.Self && slug == o_.Self()) return refuse(w, 400, "that is this machine");
  if (!session.empty() && !sessionName(session)) return refuse(w, 400, "no such session");
  auto got = o_.Open ? o_.Open(Ctx().with_timeout(15s), slug, session) : Result<std::string>(fail("no open"));
  if (!got) {
    if (got.error().is(account::ErrNotSignedIn())) return refuse(w, 404, "not signed in");
    if (got.error().is(errOffline())) return refuse(w, 409, "offline");
    return refuse(w, 502, got.error().message());
  }
  std::string location = *got;
  // The address comes from outside and a client will open it, so it is checked before it is
  // rewritten or returned.
  if (!remote::allowedAgentAddress(location))
    return refuse(w, 502, "the control plane gave an address that is not https");
  // A negative window is ignored, and the address then goes out as the control plane gave it.
  if (window && *window >= 0) location = withWindow(location, *window);
  httpd::writeJSON(w, 200, Json{{"location", location}}, kNoStore);
}

// Reads at most 2 MiB. A null answer means an empty list and any other value that is not an array
// is an error; within the array, items that are not objects are skipped.
Result<std::vector<ListedMachine>> listMachines(const Ctx& ctx) {
  auto res = account::call(ctx, "GET", "/api/machines", std::nullopt, 2 << 20);
  if (!res) return fail(res.error());
  if (res->status == 401) return fail(account::ErrNotSignedIn());
  if (res->status != 200) return fail("control plane: " + statusLine(*res));
  Json j = Json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return fail("control plane: the machine list is not JSON");
  std::vector<ListedMachine> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail("control plane: the machine list is not a list");
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    ListedMachine m;
    m.slug = str(e, "slug");
    m.name = str(e, "name");
    if (e.contains("status") && e["status"].is_object()) m.state = str(e["status"], "state");
    m.overLimit = e.contains("overLimit") && e["overLimit"].is_boolean() && e["overLimit"].get<bool>();
    m.seen = num(e, "seen");
    out.push_back(std::move(m));
  }
  return out;
}

// The failures chosen here decide serveOpen's status: 401 becomes its 404, 404 becomes its 409
// "offline", and the rest become 502 with the message given here.
Result<std::string> openMachine(const Ctx& ctx, const std::string& slug, const std::string& session) {
  Json body = session.empty() ? Json::object() : Json{{"session", session}};
  auto res = account::call(ctx, "POST", "/api/machines/" + slug + "/open", body, 64 << 10);
  if (!res) return fail(res.error());
  switch (res->status) {
    case 200: {
      Json j = Json::parse(res->body, nullptr, false);
      if (!j.is_object() || !j.contains("location") || !j["location"].is_string())
        return fail("control plane: the answer has no location");
      return j["location"].get<std::string>();
    }
    case 401: return fail(account::ErrNotSignedIn());
    case 403: return fail("the plan has paused that machine");
    case 404: return fail(errOffline());
    case 502: return fail("that machine did not answer the control plane");
    default: return fail("control plane: " + statusLine(*res));
  }
}

std::function<Result<std::vector<Json>>(const Ctx&, const std::string&)> remoteAgents(remote::Caller caller) {
  return [caller](const Ctx& ctx, const std::string& slug) -> Result<std::vector<Json>> {
    auto r = caller(ctx, slug, "GET", "/api/agents", std::nullopt);
    if (r.error) return fail(*r.error);
    // A 404 means the machine answered but has no such route, so it gets a message of its own and
    // not the bare status.
    if (r.status == 404) return fail("its kelm does not watch agents");
    if (r.status != 200) return fail(fmt::format("HTTP {}", r.status));
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object()) return fail("the agents answer is not JSON");
    std::vector<Json> out;
    // An object without a panes array yields an empty list and not an error.
    if (j.contains("panes") && j["panes"].is_array())
      for (const auto& p : j["panes"])
        if (p.is_object()) out.push_back(p);
    return out;
  };
}

// Any status the control plane returns is passed on, errors included, as long as the body is JSON
// within limit. An empty, oversized or malformed body becomes a 502.
void forwardControl(httpd::ResponseWriter& w, httpd::Request&, const ControlCaller& call, const std::string& method,
                    const std::string& path, std::size_t limit, const std::optional<Json>& body) {
  Ctx ctx = Ctx().with_timeout(15s);
  auto res = call ? call(ctx, method, path, body, limit) : account::Call(ctx, method, path, body, limit);
  if (!res) {
    if (res.error().is(account::ErrNotSignedIn())) return refuse(w, 404, "not signed in", true);
    return refuse(w, 502, "the control plane did not answer", true);
  }
  std::string_view b = trim(res->body);
  // The JSON is checked but not rebuilt, so the client gets the original bytes, surrounding
  // whitespace included.
  if (res->body.size() > limit || b.empty() || !Json::accept(b))
    return refuse(w, 502, "the control plane did not answer", true);
  w.header().set("content-type", "application/json;charset=utf-8");
  w.header().set("cache-control", "no-store");
  w.write_header(int(res->status));
  w.write(res->body);
}

void Forwarder::forward(httpd::ResponseWriter& w, httpd::Request& r, const std::string& method,
                        const std::string& path, std::size_t limit, std::optional<Json> body) {
  // The strings and body are captured by value, so the task does not lean on the caller's
  // arguments. The 20 s here leaves room for the 15 s deadline in forwardControl to run out first.
  lane_.serve(w, r, 20s,
              [this, method, path, limit, body](httpd::ResponseWriter& lw, httpd::Request& lr) {
                forwardControl(lw, lr, Call, method, path, limit, body);
              },
              noAnswer);
}

void SettingsProxy::routes(httpd::Table& t) {
  t.add(httpd::refusing(
      httpd::with(httpd::exact("machines", "GET", "/api/settings", KELM_HANDLER(SettingsProxy::settings)),
                  {.jsonRefusal = true}),
      notAllowed));
  t.add(httpd::refusing(
      httpd::with(httpd::exact("machines", "PUT", "/api/settings", KELM_HANDLER(SettingsProxy::setSettings)),
                  {.jsonRefusal = true}),
      notAllowed));
}

void SettingsProxy::settings(httpd::ResponseWriter& w, httpd::Request& r) {
  forward(w, r, "GET", "/api/settings", 65536, std::nullopt);
}

void SettingsProxy::setSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!httpd::sameOrigin(r)) return refuse(w, 403, "cross-origin request refused");
  // Bodies of up to 65536 bytes pass; the size is tested before parsing, so a larger one costs no
  // parse.
  if (r.body.size() >= 65537) return refuse(w, 413, "request too large");
  Json v = Json::parse(r.body, nullptr, false);
  // Only the presence and type of terminal are checked. Other keys go on to the control plane as
  // sent.
  if (!v.is_object() || !v.contains("terminal") || !v["terminal"].is_object())
    return refuse(w, 400, "send {\"terminal\": {...}}");
  forward(w, r, "PUT", "/api/settings", 65536, v);
}

void MachinesProxy::routes(httpd::Table& t) {
  t.add(httpd::refusing(
      httpd::with(httpd::exact("machines", "GET", "/api/machines", KELM_HANDLER(MachinesProxy::machines)),
                  {.jsonRefusal = true}),
      notAllowed));
}

void MachinesProxy::machines(httpd::ResponseWriter& w, httpd::Request& r) {
  // 2097152 bytes is 2 MiB, the same bound listMachines uses for this path.
  forward(w, r, "GET", "/api/machines", 2097152, std::nullopt);
}

}  // namespace kelm::machines
