/*
 * Turns a saved target into an address with the credential needed to call it. A local target goes
 * to the local connector. A remote one is looked up in the window's cache and, on a miss or a
 * fresh request, opened on the control plane; the address it returns is then asked for a login
 * cookie. Only a completed open is stored, so an error on the way leaves the cache as it was.
 * Caches made by the factory are also listed process-wide through weak pointers, which lets
 * sign-out empty those still alive.
 */
#include "desktop/core/online/control.hpp"

#include <strings.h>

#include "desktop/core/agent.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::core {

using namespace std::chrono_literals;

std::string TargetError::text() const {
  switch (kind) {
    case TargetErrorKind::SignedOut: return "signed out; sign in again";
    case TargetErrorKind::Offline: return "that machine is offline";
    case TargetErrorKind::Silent: return "that machine did not answer";
    case TargetErrorKind::Other: break;
  }
  return other;
}

// Returns a copy, so the caller holds nothing inside the map once the lock is released and another
// thread may replace or clear the entry.
std::optional<ApiTarget> RemoteTargetCache::find(std::string_view slug) const {
  std::lock_guard l(m_);
  auto it = targets_.find(slug);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}
void RemoteTargetCache::store(const std::string& slug, ApiTarget t) {
  std::lock_guard l(m_);
  targets_.insert_or_assign(slug, std::move(t));
}
void RemoteTargetCache::clear() {
  std::lock_guard l(m_);
  targets_.clear();
}

namespace {
std::mutex caches_m;
std::vector<std::weak_ptr<RemoteTargetCache>>& caches() {
  static std::vector<std::weak_ptr<RemoteTargetCache>> v;
  return v;
}

Error other(std::string text) { return TargetError{TargetErrorKind::Other, std::move(text)}.error(); }
Error kind(TargetErrorKind k) { return TargetError{k, {}}.error(); }

// The arguments are taken by value because the coroutine frame must own them across each
// suspension.
Task<Result<ApiTarget>> open_remote(std::shared_ptr<RemoteTargetCache> cache, std::string slug, bool fresh) {
  if (!fresh)
    if (auto hit = cache->find(slug)) co_return *hit;
  // Asked for only after a cache miss, so a stored target still works when the account has no
  // usable token.
  auto token = co_await fresh_access_token();
  if (!token) co_return fail(kind(TargetErrorKind::SignedOut));
  auto base = control_base();
  if (!base) co_return fail(base.error());
  auto url = parse_url(*base + "/api/machines/" + slug + "/open");
  if (!url) co_return fail("could not reach the control plane");
  HttpRequest rq;
  rq.method = "POST";
  rq.url = *url;
  rq.headers = {{"authorization", "Bearer " + *token}, {"content-type", "application/json"}};
  rq.body = "{}";
  auto r = co_await http_send(std::move(rq));
  if (!r) co_return fail(error_with_cause("could not reach the control plane", r.error()));
  switch (r->status) {
    case 200: break;
    case 401: co_return fail(kind(TargetErrorKind::SignedOut));
    case 404: co_return fail(kind(TargetErrorKind::Offline));
    case 502: co_return fail(kind(TargetErrorKind::Silent));
    default: co_return fail(other("control plane: HTTP " + std::to_string(r->status)));
  }
  if (r->body_error) co_return fail(*r->body_error);
  auto loc = answers::parse_machine_open_location(r->body);
  if (!loc) co_return fail(error_with_cause("error decoding response body", Error{loc.error().text(), {}, {}}));
  auto where = parse_url(loc->location);
  // The location's query carries the machine's key: it never reaches an
  // error text.
  if (!where) co_return fail(error_with_cause("bad address from the control plane", Error{"invalid URL", {}, {}}));
  // Checked before any request goes out, since the key in the query and the login cookie would
  // otherwise cross the network unencrypted.
  if (where->scheme != "https") co_return fail(other("the control plane gave a non-https address"));
  HttpRequest get;
  get.url = *where;
  get.headers = {{"accept", "application/json"}};
  get.body_limit = kOpenAnswerLimit;
  auto answer = co_await http_send(std::move(get));
  if (!answer) {
    Url shown = *where;
    shown.path = "/";
    shown.query.reset();
    shown.fragment.reset();
    co_return fail(error_with_cause("error sending request for url (" + shown.text() + ")",
                                    answer.error().cause ? *answer.error().cause : answer.error()));
  }
  std::vector<std::string> cookies;
  // The answer's status does not decide success: a 302 that sets a cookie is accepted, a 200
  // without one is refused. Header names are compared without regard to case.
  for (auto& [k, v] : answer->headers)
    if (k.size() == 10 && strncasecmp(k.c_str(), "set-cookie", 10) == 0) cookies.push_back(v);
  auto pair = find_cookie_pair(cookies);
  if (!pair) co_return fail(other("the machine refused the key (HTTP " + std::to_string(answer->status) + ")"));
  ApiTarget t;
  // Reduced to the root of the host, so the key does not stay in the target that is cached and
  // handed out.
  t.base = *where;
  t.base.path = "/";
  t.base.query.reset();
  t.base.fragment.reset();
  t.auth = CookieAuth{*pair};
  cache->store(slug, t);
  co_return t;
}
}  // namespace

std::shared_ptr<RemoteTargetCache> new_remote_target_cache() {
  auto c = std::make_shared<RemoteTargetCache>();
  std::lock_guard l(caches_m);
  auto& v = caches();
  // Entries of destroyed caches are dropped at each creation, so the list does not keep growing as
  // caches come and go.
  std::erase_if(v, [](auto& w) { return w.expired(); });
  v.push_back(c);
  return c;
}

void clear_all_remote_target_caches() {
  // Strong pointers are gathered under the list's lock and cleared after its release: no cache's
  // mutex is taken while the list is locked, and none of the gathered caches can be destroyed
  // before its turn.
  std::vector<std::shared_ptr<RemoteTargetCache>> live;
  {
    std::lock_guard l(caches_m);
    for (auto& w : caches())
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->clear();
}

Task<Result<ApiTarget>> connect_target(std::shared_ptr<RemoteTargetCache> cache, SavedTarget target, bool fresh) {
  if (auto* remote = std::get_if<state::RemoteTarget>(&target))
    co_return co_await open_remote(std::move(cache), remote->slug, fresh);
  co_return co_await connect_target(local_connector(), fresh);
}

Connector target_connector(std::shared_ptr<RemoteTargetCache> cache, SavedTarget target) {
  return make_connector([cache = std::move(cache), target = std::move(target)](bool fresh) {
    return connect_target(cache, target, fresh);
  });
}

// A value with a control character other than tab, or a byte above 0x7E, is skipped whole.
// "HttpOnly; Path=/" is cut to "HttpOnly", which has no equals sign, so the search goes on; " a=b
// ; Path=/" yields "a=b".
std::optional<std::string> find_cookie_pair(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    bool visible = true;
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c > 0x7E) visible = false;
    if (!visible) continue;
    std::string_view pair = std::string_view(v).substr(0, v.find(';'));
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    if (pair.find('=') != std::string_view::npos) return std::string(pair);
  }
  return std::nullopt;
}

Task<bool> control_plane_reachable() {
  auto base = control_base();
  if (!base) co_return false;
  auto url = parse_url(*base);
  if (!url) co_return false;
  HttpRequest rq;
  rq.url = *url;
  rq.timeout = 6s;
  rq.body_limit = kOpenAnswerLimit;
  auto r = co_await http_send(std::move(rq));
  // Only a failed exchange counts as unreachable; a 401 or a 500 still gives true.
  co_return bool(r);
}

std::string control_plane_host() {
  auto base = control_base();
  if (!base) return "";
  auto url = parse_url(*base);
  return url ? url->host : "";
}

}  // namespace varlith::core
