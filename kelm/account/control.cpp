/*
 * Talks to the control plane about this machine: it announces it, sends heartbeats, lists and
 * renames machines, and says goodbye. Most requests pass through call, which gets a token from
 * accessToken and adds the base address; send narrows that to /api/machines and turns statuses
 * outside 2xx into errors. Goodbyes take a separate path with a token supplied by the caller,
 * since one is sent while a token refresh is being refused. The machine is identified by a cleaned
 * name and a random id, which is made once and kept in the home directory.
 */
#include "kelm/account/control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "kelm/account/account.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"
#include "kelm/osinfo/osinfo.hpp"

namespace kelm::account {
namespace {

using fields::put;

using namespace std::chrono_literals;

std::string idPath() { return home::Dir() + "/machine-id"; }

// Exactly 32 lowercase hex digits, the form random_hex(16) gives. Uppercase digits are refused
// too.
bool validID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A damaged file counts the same as a missing one, which lets MachineID put a new id in its place.
std::string readID() {
  auto text = read_file(idPath());
  if (!text) return "";
  std::string id(trim(*text));
  return validID(id) ? id : std::string();
}

// Looks at the first 4096 bytes at most. A longer JSON body is cut, no longer parses and gives an
// empty text, as does a body without a string under "error".
std::string errorOf(std::string_view body) {
  Json j = Json::parse(body.substr(0, 4096), nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return "";
}

Json subagentsJSON(const SubagentTally& t) {
  Json j{{"running", t.running}, {"done", t.done}, {"lost", t.lost}};
  if (!t.types.empty()) {
    Json types = Json::array();
    for (const auto& s : t.types) {
      Json e{{"type", s.type}, {"running", s.running}, {"done", s.done}, {"lost", s.lost}};
      put(e, "since", s.since);
      types.push_back(std::move(e));
    }
    j["types"] = std::move(types);
  }
  return j;
}

// The flags and lists are written only when true or not empty, which keeps the heartbeat short for
// a plain window.
Json windowJSON(const Window& w) {
  Json j{{"index", w.index}, {"name", w.name}};
  if (w.active) j["active"] = true;
  put(j, "icon", w.icon);
  put(j, "command", w.command);
  if (!w.agents.empty()) {
    Json agents = Json::array();
    for (const auto& a : w.agents) {
      Json e{{"id", a.id}, {"pane", a.pane}, {"agent", a.agent}, {"state", a.state}};
      put(e, "phase", a.phase);
      put(e, "since", a.since);
      if (a.subagents) e["subagents"] = subagentsJSON(*a.subagents);
      if (a.team) {
        Json t{{"role", a.team->role}};
        put(t, "leadPane", a.team->leadPane);
        if (a.team->ended) t["ended"] = true;
        e["team"] = std::move(t);
      }
      agents.push_back(std::move(e));
    }
    j["agents"] = std::move(agents);
  }
  return j;
}

}  // namespace

const Error& ErrNotSignedIn() {
  static const Error e = Error::sentinel("not signed in");
  return e;
}
// Given for a 403 whose body says "revoked"; other 403 answers stay ordinary HTTP errors, so a
// caller can tell removal from a plain refusal.
const Error& ErrRevoked() {
  static const Error e = Error::sentinel("this machine was taken off the account");
  return e;
}
// Covers a machine without an id as well as a 404 or 405 answer to the goodbye.
const Error& ErrNoGoodbye() {
  static const Error e = Error::sentinel("the control plane does not know this goodbye");
  return e;
}

// Found by the JSON library through argument-dependent lookup. A flag that is left out here reads
// back as false in from_json.
void to_json(Json& j, const Machine& m) {
  j = Json{{"slug", m.slug}, {"name", m.name}};
  put(j, "hostname", m.hostname);
  if (m.renamed) j["renamed"] = true;
  j["url"] = m.url;
  j["seen"] = m.seen;
  if (m.online) j["online"] = true;
  if (!m.sessions.empty()) {
    Json s = Json::array();
    for (const auto& x : m.sessions) s.push_back({{"name", x.name}, {"windows", x.windows}, {"attached", x.attached}});
    j["sessions"] = std::move(s);
  }
}

void from_json(const Json& j, Machine& m) {
  // The contains test must come first: on a const Json, operator[] with a missing key is undefined
  // behaviour. A field of another type reads as empty.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  m.slug = str("slug");
  m.name = str("name");
  m.hostname = str("hostname");
  m.url = str("url");
  m.renamed = j.contains("renamed") && j["renamed"].is_boolean() && j["renamed"].get<bool>();
  m.online = j.contains("online") && j["online"].is_boolean() && j["online"].get<bool>();
  m.seen = j.contains("seen") && j["seen"].is_number() ? j["seen"].get<int64_t>() : 0;
  // The target may already hold sessions, which would otherwise mix with the new ones.
  m.sessions.clear();
  if (j.contains("sessions") && j["sessions"].is_array())
    for (const auto& s : j["sessions"]) {
      // value() throws on anything but an object, so other entries are passed over.
      if (!s.is_object()) continue;
      MachineSession ms;
      ms.name = s.value("name", "");
      ms.windows = s.contains("windows") && s["windows"].is_number() ? s["windows"].get<int64_t>() : 0;
      ms.attached = s.contains("attached") && s["attached"].is_number() ? s["attached"].get<int64_t>() : 0;
      m.sessions.push_back(std::move(ms));
    }
}

Json to_json(const Session& s) {
  Json j{{"name", s.name}, {"windows", s.windows}, {"attached", s.attached}};
  if (s.agents) j["agents"] = *s.agents;
  put(j, "icon", s.icon);
  put(j, "command", s.command);
  if (!s.windowList.empty()) {
    Json w = Json::array();
    for (const auto& x : s.windowList) w.push_back(windowJSON(x));
    j["windowList"] = std::move(w);
  }
  return j;
}

// Gives a lowercase name of letters, digits and hyphens, at most 32 bytes long. "Bob's Mac_2"
// becomes "bob-s-mac-2", while "___" turns into hyphens alone, is trimmed to nothing and ends as
// "machine".
std::string cleanMachineName(std::string_view raw) {
  std::string name = to_lower(raw);
  // Byte by byte: a multi-byte character becomes several hyphens.
  for (auto& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  auto b = name.find_first_not_of('-');
  auto e = name.find_last_not_of('-');
  name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
  if (name.size() > 32) name = name.substr(0, 32);
  return name.empty() ? "machine" : name;
}

std::string MachineName() {
  const char* m = std::getenv("VARLITH_MACHINE");
  std::string raw;
  if (m && *m) {
    raw = m;
  } else {
    // The zeroed buffer and the size less one keep the text terminated even when the host name is
    // cut. If the call fails the name is empty and becomes "machine".
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    raw = host;
    // Keeps the part before the first dot, so box.example.com gives "box". A name from the
    // environment is not cut: there "box.lan" becomes "box-lan".
    raw = raw.substr(0, raw.find('.'));
  }
  return cleanMachineName(raw);
}

// Returns the stored id, or makes one and publishes it. The file is written and closed under a
// temporary name first, so another process cannot read half an id. An empty result means that no
// id could be stored.
std::string MachineID() {
  if (std::string id = readID(); !id.empty()) return id;
  std::string id = random_hex(16);
  if (!make_dirs(home::Dir(), 0755)) return "";
  std::string tmpl = home::Dir() + "/.machine-id-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return "";
  std::string line = id + "\n";
  // A short write counts as a failure too, since it would leave an id that validID refuses.
  bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  // close stands on the left so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return "";
  }
  ::chmod(tmpl.c_str(), 0600);
  // A hard link never replaces: of several processes making the id at once,
  // the first link wins and everyone reads that one.
  int rc;
  while ((rc = ::link(tmpl.c_str(), idPath().c_str())) != 0 && errno == EINTR) {
  }
  // Reached when linking failed and no valid id is there, for instance because a damaged file
  // holds the name. rename replaces that file, which link cannot do.
  if (rc != 0 && readID().empty()) ::rename(tmpl.c_str(), idPath().c_str());
  ::unlink(tmpl.c_str());
  // Reads the file back instead of returning the local id, because another process may have won
  // the link.
  return readID();
}

std::pair<std::string, std::string> Identity() { return {MachineName(), MachineID()}; }

// "machine" is present in every case, and heartbeatBody relies on that; "id" is left out when none
// could be stored.
Json identity() {
  Json j{{"machine", MachineName()}};
  if (std::string id = MachineID(); !id.empty()) j["id"] = id;
  return j;
}

std::string pathEscape(std::string_view s) { return path_escape(s); }

// Answers of every status come back as results; errors are for a missing token or base address, a
// spent context, or a failed transfer.
Result<http::Response> call(const Ctx& ctx, const std::string& method, const std::string& path,
                            const std::optional<Json>& body, std::size_t max_body) {
  std::string token = accessToken(ctx);
  if (token.empty()) return fail(ErrNotSignedIn());
  std::string base = ControlBase();
  if (base.empty()) return fail("no control plane is configured: set VARLITH_CONTROL");
  http::Request req;
  req.method = method;
  req.url = base + path;
  req.headers = {{"authorization", "Bearer " + token}};
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = body->dump();
  }
  // Computed after accessToken, whose refresh may have used up part of the context's time. The
  // request gets at most 3 s of what is left.
  req.timeout = ctx.bound(3000ms);
  req.stop = ctx.stop();
  req.max_body = max_body;
  if (req.timeout.count() <= 0) return fail("context deadline exceeded");
  return http::send(req);
}

Result<http::Response> Call(const Ctx& ctx, const std::string& method, const std::string& path,
                            const std::optional<Json>& body, std::size_t max_body) {
  return call(ctx, method, path, body, max_body);
}

Result<http::Response> send(const Ctx& ctx, const std::string& method, const std::optional<Json>& body) {
  auto res = call(ctx, method, "/api/machines", body);
  if (!res) return res;
  if (res->status >= 200 && res->status < 300) return res;
  if (res->status == 403 && errorOf(res->body) == "revoked") return fail(ErrRevoked());
  return fail(fmt::format("{} /api/machines: HTTP {}", method, res->status));
}

std::string Announce(const std::string& url) {
  Json body = identity();
  body["url"] = url;
  auto res = send(Ctx(), "PUT", body);
  if (!res) return "";
  Json j = Json::parse(res->body, nullptr, false);
  if (!j.is_object() || !j.contains("slug") || !j["slug"].is_string()) return "";
  std::string slug = j["slug"].get<std::string>();
  return slug.empty() ? "" : ControlBase() + "/m/" + slug;
}

// Json keeps insertion order, so the order of the statements below is the order on the wire. A new
// key has to be inserted at its alphabetical place.
Json heartbeatBody(const std::string& url, const std::vector<Session>& sessions, const std::optional<Json>& health,
                   const HeartbeatInfo& info) {
  Json id = identity();
  Json sess = Json::array();
  for (const auto& s : sessions) sess.push_back(to_json(s));
  // Keys in sorted order.
  Json j = Json::object();
  if (health) j["health"] = *health;
  if (id.contains("id")) j["id"] = id["id"];
  put(j, "kelm", info.Kelm);
  j["machine"] = id["machine"];
  if (info.Metrics) j["metrics"] = *info.Metrics;
  put(j, "mux", info.Mux);
  put(j, "muxName", info.MuxName);
  put(j, "muxVersion", info.MuxVersion);
  j["os"] = osinfo::Get().to_json();
  if (info.Resumed) j["resumedAfterSleep"] = Json{{"from", info.Resumed->from}, {"to", info.Resumed->to}};
  j["sessions"] = std::move(sess);
  put(j, "tunnel", info.Tunnel);
  j["url"] = url;
  if (info.Usage) j["usage"] = *info.Usage;
  return j;
}

// A 2xx answer is a success even when its body cannot be read; the slug is then empty. The name is
// the local one, not taken from the answer.
Result<HeartbeatResult> Heartbeat(const Ctx& ctx, const std::string& url, const std::vector<Session>& sessions,
                                  const std::optional<Json>& health, const HeartbeatInfo& info) {
  HeartbeatResult out;
  out.name = MachineName();
  auto res = send(ctx, "PUT", heartbeatBody(url, sessions, health, info));
  if (!res) return fail(res.error());
  Json j = Json::parse(std::string_view(res->body).substr(0, 4096), nullptr, false);
  if (j.is_object() && j.contains("slug") && j["slug"].is_string()) out.slug = j["slug"].get<std::string>();
  return out;
}

Result<> Leave(const Ctx& ctx) {
  auto res = send(ctx, "DELETE", identity());
  if (!res) return fail(res.error());
  return {};
}

// Keeps a failed request apart from an account without machines, a difference that Machines drops
// by returning an empty list for both.
Result<std::vector<Machine>> MachineList() {
  auto res = send(Ctx(), "GET", std::nullopt);
  if (!res) return fail(res.error());
  Json j = Json::parse(res->body, nullptr, false);
  if (!j.is_array()) return fail("the control plane's machine list is not a list");
  std::vector<Machine> out;
  for (const auto& e : j)
    if (e.is_object()) out.push_back(e.get<Machine>());
  return out;
}

std::vector<Machine> Machines() { return MachineList().value_or(std::vector<Machine>{}); }

// Uses call instead of send, because the path names one machine and several statuses have messages
// of their own.
Result<Machine> Rename(const std::string& slug, const std::string& name) {
  std::string trimmed(trim(name));
  Json body = Json::object();
  // A name of blanks alone is sent as null, not as an empty string, and the fallback result below
  // then has renamed false.
  body["name"] = trimmed.empty() ? Json(nullptr) : Json(trimmed);
  auto res = call(Ctx(), "PATCH", "/api/machines/" + pathEscape(slug), body);
  if (!res) return fail(res.error());
  switch (res->status) {
    case 401: return fail("the control plane did not accept this sign-in \xe2\x80\x94 kelm login again");
    case 404: return fail("no such machine on this account");
    case 429: return fail("too many renames just now \xe2\x80\x94 try again in a minute");
    default: break;
  }
  if (res->status >= 200 && res->status < 300) {
    Json j = Json::parse(res->body, nullptr, false);
    if (j.is_object()) {
      Machine m = j.get<Machine>();
      // Without a slug the answer does not describe a machine, so the result is built from the
      // request instead.
      if (!m.slug.empty()) return m;
    }
    Machine m;
    m.slug = slug;
    m.name = trimmed;
    m.renamed = !trimmed.empty();
    return m;
  }
  std::string e = errorOf(res->body);
  return fail(e.empty() ? fmt::format("HTTP {}", res->status) : e);
}

// Does not fetch a token itself, so accessToken can reach it while holding the auth lock. An empty
// id is refused before anything is sent, since it would leave a gap in the path.
Result<> goodbyeWith(const Ctx& ctx, const std::string& token, const std::string& id, const std::string& reason,
                     const std::string& detail) {
  if (id.empty()) return fail(ErrNoGoodbye());
  std::string base = ControlBase();
  if (base.empty()) return fail("no control plane is configured: set VARLITH_CONTROL");
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/machines/" + pathEscape(id) + "/goodbye";
  req.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  req.body = Json{{"detail", detail}, {"reason", reason}}.dump();
  req.timeout = ctx.bound(3000ms);
  req.stop = ctx.stop();
  if (req.timeout.count() <= 0) return fail("context deadline exceeded");
  auto res = http::send(req);
  if (!res) return fail(res.error());
  if (res->status == 404 || res->status == 405) return fail(ErrNoGoodbye());
  if (res->status >= 200 && res->status < 300) return {};
  return fail(fmt::format("goodbye: HTTP {}", res->status));
}

Result<> Goodbye(const Ctx& ctx, const std::string& slug, const std::string& reason, const std::string& detail) {
  std::string token = accessToken(ctx);
  if (token.empty()) return fail(ErrNotSignedIn());
  std::string id = MachineID();
  // The slug stands in when this machine has no stored id.
  return goodbyeWith(ctx, token, id.empty() ? slug : id, reason, detail);
}

void signedOutGoodbye(const Auth& a, const std::string& detail) {
  // The token must outlive the 2 s allowed for the request: with 30 s left the goodbye is sent,
  // with 2 s or less it is skipped.
  if (a.accessToken.empty() || unix_millis() >= a.expiresAt - 2000) return;
  (void)goodbyeWith(Ctx().with_timeout(2s), a.accessToken, MachineID(), "signed-out", detail);
}

}  // namespace kelm::account
