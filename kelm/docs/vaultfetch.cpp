#include "kelm/docs/vaultfetch.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "kelm/base/base64.hpp"
#include "kelm/base/format.hpp"
#include "kelm/docs/fetch.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::docs {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxSent = 5242880;
constexpr std::size_t kMaxAnswer = 20971520;
constexpr int kFetchesAtOnce = 4;
const char kUserAgent[] = "Mozilla/5.0 (Macintosh) VarlithVault obsidian/1.8.7";

void failWith(httpd::ResponseWriter& w, int status, const std::string& text) {
  httpd::writeJSON(w, status, Json{{"error", text}}, {{"cache-control", "no-store"}});
}

// Headers a plugin never passes on: the agent's own credentials and
// whatever only the connection itself may say.
bool withheld(const std::string& lower) {
  static const std::set<std::string> names = {"host",       "cookie",  "content-length",    "x-varlith-token",
                                              "authorization-varlith", "connection", "keep-alive", "te",
                                              "trailer",    "transfer-encoding", "upgrade"};
  return names.contains(lower) || lower.starts_with("proxy-");
}

bool tokenChar(char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// "content-type" as "Content-Type"; a name that is no token stays as it is.
std::string canonical(const std::string& name) {
  for (char c : name)
    if (!tokenChar(c)) return name;
  std::string out = name;
  bool up = true;
  for (char& c : out) {
    c = up ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Each fetch can hold 20 MiB and its base64: a few run at once, the rest wait
// their turn or give up with their request.
class Slots {
 public:
  bool take(std::stop_token stop, std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, stop, until, [&] { return busy_ < kFetchesAtOnce; })) return false;
    ++busy_;
    return true;
  }
  void give() {
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int busy_ = 0;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

bool sameOrigin(const httpd::Request& r) {
  if (r.header.has("sec-fetch-site")) {
    std::string site = r.header.get("sec-fetch-site");
    if (site != "same-origin" && site != "none") return false;
  }
  std::string origin = r.header.get("origin");
  if (origin.empty()) return true;
  auto u = parseURL(origin);
  if (!u || u->host.empty()) return false;
  // The origin's host with its port, as the Host header names it.
  std::string rest = origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return !host.empty() && to_lower(host) == to_lower(r.host);
}

Result<Json> decodeJSON(const httpd::Request& r, std::size_t limit) {
  if (r.body.size() > limit) return fail("the body is too large");
  return parse_json(r.body);
}

void proxyHTTP(httpd::ResponseWriter& w, const httpd::Request& r, const OwnerCheck& isOwner) {
  if ((isOwner && !isOwner(r)) || !docs::sameOrigin(r)) return failWith(w, 403, "the owner's page only");
  auto j = decodeJSON(r, kMaxFetchRequest);
  if (!j || !j->is_object()) return failWith(w, 400, "bad body");
  auto text = [&](const char* key, std::string& into) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::string url, method, body;
  std::map<std::string, std::string> given;
  if (!text("url", url) || !text("method", method) || !text("body", body)) return failWith(w, 400, "bad body");
  if (auto it = j->find("headers"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return failWith(w, 400, "bad body");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return failWith(w, 400, "bad body");
      given[canonical(k)] = v.get<std::string>();
    }
  }

  auto parsed = parseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return failWith(w, 400, "only an http(s) url");
  static const std::set<std::string> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  method = to_upper(trim(method));
  if (method.empty()) method = "GET";
  if (!methods.contains(method)) return failWith(w, 400, "method not allowed for a plugin");
  std::string sent;
  if (!body.empty()) {
    auto decoded = base64Decode(body);
    if (!decoded || decoded->size() > kMaxSent) return failWith(w, 400, "bad or too large a body");
    sent = std::move(*decoded);
  }

  FetchRequest req;
  req.deadline = std::chrono::steady_clock::now() + 60s;
  req.stop = r.gone;
  req.method = method;
  req.url = parsed->url;
  req.body = std::move(sent);
  req.maxBody = kMaxAnswer;
  req.redirect = [](int made, const std::string& to) -> Result<> {
    if (made >= 5) return fail("too many redirects");
    auto next = parseURL(to);
    if (!next || (next->scheme != "http" && next->scheme != "https")) return fail("redirect off http(s)");
    return {};
  };
  bool agent = false;
  for (auto& [k, v] : given) {
    std::string low = to_lower(k);
    if (withheld(low)) continue;
    agent = agent || low == "user-agent";
    req.headers.emplace_back(k, v);
  }
  if (!agent) req.headers.emplace_back("User-Agent", kUserAgent);

  if (!slots().take(r.gone, req.deadline)) return failWith(w, 502, "fetch: the time limit passed");
  auto got = guardedFetch(req);
  slots().give();
  if (!got) {
    if (got.error().kind() == ErrorKind::BadInput) return failWith(w, 400, got.error().message());
    return failWith(w, 502, "fetch: " + got.error().message());
  }
  if (got->overflow) return failWith(w, 502, "the answer is larger than 20 MB");
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : got->headers) {
    std::string low = to_lower(k);
    if (v.empty() || low == "set-cookie") continue;
    headers.emplace(low, v);  // the first value stays
  }
  Json out = Json::object();
  out["body"] = base64Encode(got->body);
  got->body = std::string();
  Json h = Json::object();
  for (auto& [k, v] : headers) h[k] = std::move(v);
  out["headers"] = std::move(h);
  out["status"] = got->status;
  httpd::writeJSON(w, 200, out, {{"cache-control", "no-store"}});
}

}  // namespace kelm::docs
