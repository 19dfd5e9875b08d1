#include "kelm/remote/remote.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "kelm/account/account.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/home/home.hpp"

namespace kelm::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kSessionLife = 11h;
constexpr auto kFailureLife = 15s;
constexpr auto kCallLimit = 240s;

std::string folder() { return home::Dir() + "/remote"; }
std::string sessionPath(const std::string& slug) { return folder() + "/" + slug + ".json"; }
std::string failPath(const std::string& slug) { return folder() + "/" + slug + ".fail"; }

// Secrets in the folder: the folder owner-only, each file written whole
// through a temporary sibling, owner-only.
void writeNote(const std::string& path, const Json& j) {
  (void)make_dirs(folder(), 0700);
  (void)write_file_atomic(path, j.dump(), 0600);
}

struct URLParts {
  std::string scheme;
  std::string host;       // as written, with its port
  std::string hostname;   // without port or brackets
};

std::optional<URLParts> parseURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts p;
  p.scheme = to_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  p.host = std::string(rest.substr(0, rest.find_first_of("/?#")));
  if (p.host.empty() || p.host.find('@') != std::string::npos) return std::nullopt;
  if (p.host.front() == '[') {
    auto close = p.host.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.hostname = p.host.substr(1, close - 1);
  } else {
    p.hostname = p.host.substr(0, p.host.rfind(':') == std::string::npos ? p.host.size() : p.host.rfind(':'));
  }
  return p;
}

bool gone(const Error& e) {
  const std::string& m = e.message();
  for (const char* s : {"no such host", "connection refused", "530", "Couldn't connect to server",
                        "Could not resolve host", "Couldn't resolve host"})
    if (m.find(s) != std::string::npos) return true;
  return false;
}

bool cutShort(const Ctx& ctx) { return ctx.done(); }

std::string firstCookie(const http::Response& res) {
  for (const auto& [k, v] : res.headers) {
    if (to_lower(k) != "set-cookie") continue;
    std::string_view c(v);
    c = c.substr(0, c.find(';'));
    auto eq = c.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = trim(c.substr(0, eq)), value = trim(c.substr(eq + 1));
    if (value.empty()) continue;
    return std::string(name) + "=" + std::string(value);
  }
  return "";
}

}  // namespace

const Error& ErrNotSignedInHere() {
  static const Error e = Error::sentinel("not signed in here: kelm login");
  return e;
}
const Error& ErrNoMachine() {
  static const Error e = Error::sentinel("no machine of that name on this account (kelm machines)");
  return e;
}
const Error& ErrNotOnline() {
  static const Error e = Error::sentinel("that machine is not online");
  return e;
}

bool validSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<account::Machine> Resolve(std::string_view name, const std::vector<account::Machine>& machines) {
  std::string n(trim(name));
  for (const auto& m : machines)
    if (m.slug == n) return m;
  std::string lower = to_lower(n);
  for (const auto& m : machines)
    if (to_lower(m.name) == lower || (!m.hostname.empty() && to_lower(m.hostname) == lower)) return m;
  return fail(ErrNoMachine());
}

std::optional<std::pair<std::string, std::string>> SplitID(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view pane = id.substr(slash + 1);
  if (pane.empty() || pane.front() != '%') return std::nullopt;
  return std::pair{std::string(id.substr(0, slash)), std::string(pane)};
}

bool allowedAgentAddress(std::string_view url) {
  auto p = parseURL(url);
  if (!p) return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" && (p->hostname == "127.0.0.1" || p->hostname == "::1" || p->hostname == "localhost");
}

std::pair<std::string, std::string> Client::session() const {
  std::lock_guard lk(mu_);
  return {base_, cookie_};
}

Result<std::pair<std::string, std::string>> Client::ask(const Ctx& ctx) {
  std::string token = account::accessToken(ctx);
  if (token.empty()) return fail(ErrNotSignedInHere());
  std::string base = account::ControlBase();
  if (base.empty()) return fail("no control plane is configured: set VARLITH_CONTROL");
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/machines/" + Machine.slug + "/open";
  req.body = "{}";
  req.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  req.timeout = ctx.bound(std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit));
  req.stop = ctx.stop();
  req.max_body = 64 << 10;
  auto res = http::send(req);
  if (!res) return fail(Error::wrap("could not reach the control plane", res.error()));
  switch (res->status) {
    case 200: break;
    case 401: return fail(ErrNotSignedInHere());
    case 404: return fail(ErrNotOnline());
    case 429: return fail("the control plane is turning away this account's opens for now (HTTP 429)");
    case 502: return fail(Machine.name + " did not answer the control plane");
    default: return fail(fmt::format("control plane: HTTP {}", res->status));
  }
  Json j = Json::parse(res->body, nullptr, false);
  if (!j.is_object() || !j.contains("location") || !j["location"].is_string())
    return fail("bad answer from the control plane: no location");
  std::string location = j["location"].get<std::string>();
  if (!allowedAgentAddress(location)) return fail("the control plane gave an address that is not https");
  auto parts = parseURL(location);

  http::Request get;
  get.url = location;
  get.headers = {{"accept", "application/json"}};
  get.timeout = ctx.bound(std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit));
  get.stop = ctx.stop();
  get.max_body = 1 << 20;
  auto key = http::send(get);
  if (!key) return fail(Error::wrap("could not reach " + Machine.name, key.error()));
  std::string cookie = firstCookie(*key);
  if (cookie.empty()) return fail(fmt::format("{} refused the key (HTTP {})", Machine.name, key->status));
  std::string agentBase = parts->scheme + "://" + parts->host;
  writeNote(sessionPath(Machine.slug), Json{{"base", agentBase}, {"cookie", cookie}, {"at", unix_millis()}});
  return std::pair{agentBase, cookie};
}

std::optional<Error> Client::open(const Ctx& ctx) {
  const std::string slug = Machine.slug;
  if (auto text = read_file(failPath(slug))) {
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("at") && j["at"].is_number_integer()) {
      int64_t at = j["at"].get<int64_t>(), now = unix_millis();
      int64_t life = std::chrono::duration_cast<std::chrono::milliseconds>(kFailureLife).count();
      if (at <= now && now - at < life) {
        bool offline = j.value("offline", false);
        std::string noted = j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
        Error cause = offline ? ErrNotOnline() : Error(noted);
        auto ago = std::chrono::seconds((now - at + 500) / 1000);
        auto left = std::chrono::seconds((life - (now - at) + 500) / 1000);
        return Error::wrapText(fmt::format("{} (asked {} ago; kelm asks again in {})", cause.message(),
                                           duration_text(ago), duration_text(left)),
                               cause);
      }
    }
  }
  auto got = ask(ctx);
  if (!got) {
    const Error& e = got.error();
    if (!e.is(ErrNotSignedInHere()) && !cutShort(ctx)) {
      Json note{{"at", unix_millis()}, {"error", e.message()}};
      if (e.is(ErrNotOnline())) note["offline"] = true;
      writeNote(failPath(slug), note);
    }
    return e;
  }
  ::unlink(failPath(slug).c_str());
  std::lock_guard lk(mu_);
  base_ = got->first;
  cookie_ = got->second;
  return std::nullopt;
}

std::pair<std::shared_ptr<Client>, std::optional<Error>> Open(const Ctx& ctx, const std::string& from,
                                                             const account::Machine& machine) {
  if (!validSlug(machine.slug)) return {nullptr, ErrNoMachine()};
  auto c = std::make_shared<Client>(machine, from);
  if (auto text = read_file(sessionPath(machine.slug))) {
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("cookie") && j["cookie"].is_string() && j.contains("base") &&
        j["base"].is_string() && j.contains("at") && j["at"].is_number_integer()) {
      std::string cookie = j["cookie"], base = j["base"];
      int64_t age = unix_millis() - j["at"].get<int64_t>();
      if (!cookie.empty() && age < std::chrono::duration_cast<std::chrono::milliseconds>(kSessionLife).count() &&
          allowedAgentAddress(base)) {
        std::lock_guard lk(c->mu_);
        c->base_ = base;
        c->cookie_ = cookie;
        return {c, std::nullopt};
      }
    }
  }
  auto err = c->open(ctx);
  return {c, err};
}

Answer Client::once(const Ctx& ctx, const std::string& method, const std::string& path,
                    const std::optional<Json>& request, std::string* body) {
  auto [base, cookie] = session();
  if (base.empty()) return {0, Error("no session with " + Machine.name)};
  http::Request req;
  req.method = method;
  req.url = base + path;
  req.headers = {{"cookie", cookie}, {"accept", "application/json"}, {"X-Kelm-From", from_}, {"origin", base}};
  if (request) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = request->dump();
  }
  req.timeout = ctx.bound(std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit));
  req.stop = ctx.stop();
  req.max_body = 8 << 20;
  auto res = http::send(req);
  if (!res) return {0, res.error()};
  if (res->status == 530) return {530, Error("530: the machine's tunnel is down")};
  if (body) *body = std::move(res->body);
  return {res->status, std::nullopt};
}

Answer Client::Do(const Ctx& ctx, const std::string& method, const std::string& path,
                  const std::optional<Json>& request, std::string* body) {
  Answer first = once(ctx, method, path, request, body);
  bool refused = first.status == 401 || first.status == 403;
  bool noSession = first.status == 0 && session().first.empty();
  if (!refused && !noSession && !(first.error && gone(*first.error))) return first;
  ::unlink(sessionPath(Machine.slug).c_str());
  if (auto err = open(ctx)) return {first.status, *err};
  return once(ctx, method, path, request, body);
}

std::expected<std::unique_ptr<TerminalConn>, DialError> Client::terminal(const Ctx& ctx, const std::string& session,
                                                                         const std::string& clientID,
                                                                         const std::string& device, int columns,
                                                                         int rows) {
  std::string body;
  Answer a = once(ctx, "GET", "/token", std::nullopt, &body);
  if (a.error) return std::unexpected(DialError{*a.error, int(a.status)});
  if (a.status != 200)
    return std::unexpected(DialError{Error(fmt::format("{}: HTTP {}", Machine.name, a.status)), int(a.status)});
  Json j = Json::parse(body, nullptr, false);
  std::string token = j.is_object() && j.contains("token") && j["token"].is_string() ? j["token"].get<std::string>() : "";
  std::string query;
  if (!clientID.empty()) query += "client=" + query_escape(clientID) + "&";
  if (!device.empty()) query += "device=" + query_escape(device) + "&";
  query += "session=" + query_escape(session);
  auto [base, cookie] = this->session();
  // An https agent is reached over TLS; only a loopback test agent speaks plain.
  std::string url = base.starts_with("https://") ? "wss://" + base.substr(8) : "ws://" + base.substr(base.find("://") + 3);
  DialOptions o;
  o.url = url + "/ws?" + query;
  o.headers = {{"Cookie", cookie}, {"Origin", base}, {"X-Kelm-From", from_}};
  o.subprotocol = "tty";
  o.timeout = ctx.bound(std::chrono::milliseconds(15000));
  auto conn = dialTerminal(o);
  if (!conn) return conn;
  Json start;
  start["AuthToken"] = token;
  start["columns"] = columns;
  start["rows"] = rows;
  if (auto sent = (*conn)->send(start.dump(), false); !sent) {
    (*conn)->close();
    return std::unexpected(DialError{sent.error(), 0});
  }
  return conn;
}

std::expected<std::unique_ptr<TerminalConn>, DialError> Client::Terminal(const Ctx& ctx, const std::string& session,
                                                                         const std::string& clientID,
                                                                         const std::string& device, int columns,
                                                                         int rows) {
  auto first = terminal(ctx, session, clientID, device, columns, rows);
  if (first) return first;
  const DialError& e = first.error();
  if (e.status != 401 && e.status != 403 && !gone(e.error)) return first;
  ::unlink(sessionPath(Machine.slug).c_str());
  if (auto err = open(ctx)) return std::unexpected(DialError{*err, e.status});
  return terminal(ctx, session, clientID, device, columns, rows);
}

Caller remoteCaller(std::function<std::string()> selfSlug, std::function<std::vector<account::Machine>()> machines) {
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Client>> clients;
  };
  auto state = std::make_shared<State>();
  if (!machines) machines = [] { return account::Machines(); };
  return [state, selfSlug, machines](const Ctx& ctx, const std::string& slug, const std::string& method,
                                     const std::string& path, const std::optional<Json>& request) -> CallResult {
    std::shared_ptr<Client> c;
    {
      std::lock_guard lk(state->mu);
      if (auto it = state->clients.find(slug); it != state->clients.end()) c = it->second;
    }
    if (!c) {
      auto m = Resolve(slug, machines());
      if (!m) return {0, "", m.error()};
      auto [opened, err] = Open(ctx, selfSlug ? selfSlug() : std::string(), *m);
      if (err) return {0, "", *err};
      std::lock_guard lk(state->mu);
      state->clients[slug] = opened;
      c = opened;
    }
    CallResult out;
    Answer a = c->Do(ctx, method, path, request, &out.body);
    out.status = a.status;
    out.error = a.error;
    return out;
  };
}

std::string machineName(const std::string& slug) {
  static std::mutex mu;
  static std::vector<account::Machine> list;
  static std::chrono::steady_clock::time_point at;
  static bool have = false;
  std::vector<account::Machine> copy;
  {
    std::lock_guard lk(mu);
    if (!have || std::chrono::steady_clock::now() - at > 60s) {
      list = account::Machines();
      at = std::chrono::steady_clock::now();
      have = true;
    }
    copy = list;
  }
  for (const auto& m : copy)
    if (m.slug == slug) return m.name;
  return "";
}

}  // namespace kelm::remote
