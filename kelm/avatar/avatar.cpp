#include "kelm/avatar/avatar.hpp"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <future>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"
#include "kelm/mux/repo.hpp"

namespace kelm::avatar {
namespace {

constexpr std::size_t kPictureMax = 1 << 20;
constexpr std::size_t kJSONMax = 256 * 1024;
constexpr auto kFetchFor = std::chrono::seconds(20);
constexpr auto kRequestFor = std::chrono::seconds(15);
constexpr auto kFresh = std::chrono::seconds(604800);
constexpr auto kMissFor = std::chrono::hours(1);
constexpr std::size_t kMissCap = 1024;
constexpr int kMaxRequests = 3;  // the first and at most two redirects

constexpr std::string_view kGravatar = "gravatar.com";
constexpr std::string_view kGitHubContent = "githubusercontent.com";

struct URL {
  std::string scheme, hostport, hostname, rest;
};

// scheme://host[:port]/rest; none for anything else (a user part included).
std::optional<URL> parseURL(std::string_view u) {
  static const RE2 re(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([A-Za-z0-9.-]+(?::[0-9]{1,5})?)([/?#].*)?$)");
  std::string scheme, hostport, rest;
  if (!RE2::FullMatch(u, re, &scheme, &hostport, &rest)) return std::nullopt;
  URL out{to_lower(scheme), to_lower(hostport), "", rest};
  out.hostname = out.hostport.substr(0, out.hostport.find(':'));
  if (out.hostname.empty()) return std::nullopt;
  return out;
}

bool sameOrSub(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

std::string pathEscape(std::string_view s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Where a redirect's location points, against the address it came from.
std::string resolveLocation(const URL& from, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  if (loc.starts_with("//")) return from.scheme + ":" + loc;
  if (loc.starts_with('/')) return from.scheme + "://" + from.hostport + loc;
  std::string path = from.rest.substr(0, from.rest.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return from.scheme + "://" + from.hostport + path + loc;
}

void notFound(httpd::ResponseWriter& w, const char* cache) {
  w.header().set("cache-control", cache);
  httpd::text(w, 404, "not found");
}

const Error& ErrNoPicture() {
  static const Error e = Error::sentinel("no picture");
  return e;
}

}  // namespace

std::optional<Key> parseKey(std::string_view raw) {
  std::string text = to_lower(raw);
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto slash = text.find('/', colon + 1);
  if (slash == std::string::npos) return std::nullopt;
  Key k{text.substr(0, colon), text.substr(colon + 1, slash - colon - 1), text.substr(slash + 1)};
  if ((k.kind != "github" && k.kind != "gitlab") || k.host.empty() || k.owner.empty()) return std::nullopt;
  // The forges' own name rules, before a name becomes part of an address.
  static const RE2 host(R"(^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?(?::[0-9]{1,5})?$)");
  static const RE2 githubOwner(R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)");
  static const RE2 gitlabPart(R"(^[a-z0-9_](?:[a-z0-9_.-]{0,253}[a-z0-9_-])?$)");
  if (!RE2::FullMatch(k.host, host)) return std::nullopt;
  if (k.kind == "github") {
    if (k.owner.size() > 39 || !RE2::FullMatch(k.owner, githubOwner)) return std::nullopt;
  } else {
    std::string_view o = k.owner;
    while (true) {
      auto s = o.find('/');
      std::string_view part = o.substr(0, s);
      if (!RE2::FullMatch(part, gitlabPart) || part.ends_with(".git") || part.ends_with(".atom")) return std::nullopt;
      if (s == std::string_view::npos) break;
      o.remove_prefix(s + 1);
    }
  }
  auto forge = mux::ParseForge("https://" + k.host + "/" + k.owner + "/x");
  if (!forge || forge->Kind != k.kind || forge->Key() != text) return std::nullopt;
  return k;
}

std::string pictureType(std::string_view b) {
  if (b.size() >= 4 && b.starts_with("\x89PNG")) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 4 && b.starts_with("GIF8")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

std::function<bool(std::string_view)> allowed(const std::string& kind, const std::string& host,
                                              const std::string& base) {
  auto b = parseURL(base);
  std::string site = to_lower(host.substr(0, host.find(':')));
  return [b, site, kind](std::string_view raw) {
    auto u = parseURL(raw);
    if (!u) return false;
    if (b && u->scheme == b->scheme && u->hostport == b->hostport) return true;
    if (u->scheme != "https") return false;
    if (sameOrSub(u->hostname, site)) return true;
    if (sameOrSub(u->hostname, kGravatar)) return true;
    return kind == "github" && u->hostname.size() > kGitHubContent.size() && sameOrSub(u->hostname, kGitHubContent);
  };
}

void Service::init() {
  std::call_once(once_, [this] {
    if (Dir.empty()) Dir = home::Dir() + "/avatars";
    if (!Seen) Seen = [](const std::string& k) { return mux::ForgeSeen(k); };
    if (!Base) Base = [](const std::string& h) { return "https://" + h; };
    if (!Client) Client = [](const http::Request& r) { return http::send(r); };
    if (!Now) Now = [] { return Clock::now(); };
  });
}

std::string Service::file(const std::string& key) const {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
  return Dir + "/" + hex(std::string_view(reinterpret_cast<const char*>(md), 16)) + ".img";
}

namespace {

void sendPicture(httpd::ResponseWriter& w, const Result<std::string>& pic) {
  if (!pic) return notFound(w, "private, max-age=600");
  w.header().set("content-type", pictureType(*pic));
  w.header().set("cache-control", "private, max-age=86400");
  w.header().set("x-content-type-options", "nosniff");
  w.write_header(200);
  w.write(*pic);
}

}  // namespace

void Service::routes(httpd::Table& t) {
  t.add(httpd::refusing(httpd::exact("avatar", "GET HEAD", "/api/avatar", KELM_HANDLER(Service::avatar)),
                        [](httpd::ResponseWriter& w) {
                          w.header().set("allow", "GET, HEAD");
                          httpd::text(w, 405, "method not allowed");
                        }));
}

void Service::avatar(httpd::ResponseWriter& w, httpd::Request& r) {
  init();
  auto k = parseKey(r.query.get("forge"));
  if (!k || !Seen(k->text())) {
    notFound(w, "no-store");
    return;
  }
  bool fresh = false;
  auto cached = cachedPicture(file(k->text()), fresh);
  if (cached && fresh) {
    sendPicture(w, *cached);
    return;
  }
  // The forge may be slow: the request waits for the fetch without a
  // thread, and gives up on its own with what it has.
  auto stale = cached ? Result<std::string>(*cached) : Result<std::string>(fail(ErrNoPicture()));
  auto later = w.later(kFetchFor + std::chrono::seconds(5), [stale](httpd::ResponseWriter& lw) { sendPicture(lw, stale); });
  if (!later) {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    picture(*k, cached, [p](const Result<std::string>& pic) { p->set_value(pic); });
    sendPicture(w, f.get());
    return;
  }
  picture(*k, cached, [later](const Result<std::string>& pic) {
    later->answer([&](httpd::ResponseWriter& lw) { sendPicture(lw, pic); });
  });
}

std::optional<std::string> Service::cachedPicture(const std::string& path, bool& fresh) {
  fresh = false;
  auto b = read_file(path);
  if (!b || pictureType(*b).empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto mtime = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    fresh = Now() - mtime < kFresh;
  }
  return std::move(*b);
}

void Service::picture(const Key& k, const std::optional<std::string>& cached, Done done) {
  std::string key = k.text();
  auto staleOr = [cached](const Error& e) -> Result<std::string> {
    if (cached) return *cached;
    return fail(e);
  };
  std::shared_ptr<Call> call;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    if (auto m = misses_.find(key); m != misses_.end() && Now() - m->second < kMissFor)
      return done(staleOr(ErrNoPicture()));
    if (auto f = flight_.find(key); f != flight_.end()) {
      call = f->second;
    } else {
      call = std::make_shared<Call>();
      flight_[key] = call;
      mine = true;
    }
  }
  {
    std::unique_lock lk(call->mu);
    if (!call->done) {
      call->waiting.push_back([done, staleOr](const Call& c) { done(c.err ? staleOr(*c.err) : c.bytes); });
    } else {
      lk.unlock();
      done(call->err ? staleOr(*call->err) : call->bytes);
    }
  }
  if (!mine) return;
  // The fetch runs on the service's own threads, not cut short when the
  // asker goes away, so that everyone waiting gets its result.
  fetches_.post([this, call, k, key, path = file(key)] {
    auto got = fetch(k);
    {
      std::lock_guard lk(mu_);
      flight_.erase(key);
      if (!got) {
        if (misses_.size() > kMissCap) misses_.clear();
        misses_[key] = Now();
      }
    }
    if (got) {
      if (make_dirs(Dir, 0700)) (void)write_file_atomic(path, *got, 0600);
    }
    std::vector<std::function<void(const Call&)>> waiting;
    {
      std::lock_guard lk(call->mu);
      if (got) call->bytes = std::move(*got);
      else call->err = got.error();
      call->done = true;
      waiting.swap(call->waiting);
    }
    for (auto& w : waiting) w(*call);
  });
}

Result<http::Response> Service::get(const std::string& start, std::size_t maxBody,
                                    const std::function<bool(std::string_view)>& ok) {
  std::string url = start;
  auto deadline = std::chrono::steady_clock::now() + kFetchFor;
  for (int n = 1;; ++n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail("avatar: the fetch took too long");
    http::Request req;
    req.url = url;
    req.headers = {{"user-agent", "varlith-terminal"}, {"accept", "image/*, application/json"}};
    req.timeout = std::min<std::chrono::milliseconds>(kRequestFor, left);
    req.max_body = maxBody;
    auto res = Client(req);
    if (!res) return res;
    bool redirect = res->status == 301 || res->status == 302 || res->status == 303 || res->status == 307 ||
                    res->status == 308;
    std::string loc = res->header("location");
    if (!redirect || loc.empty() || n >= kMaxRequests) return res;
    auto from = parseURL(url);
    if (!from) return res;
    std::string next = resolveLocation(*from, loc);
    // Only where the fetch may go; otherwise the redirect answer itself.
    if (!ok(next)) return res;
    url = next;
  }
}

Result<std::string> Service::image(const std::string& url, const std::function<bool(std::string_view)>& ok) {
  if (!parseURL(url) || !ok(url)) return fail(ErrNoPicture());
  auto res = get(url, kPictureMax + 1, ok);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail("avatar: " + std::to_string(res->status));
  if (res->body.size() > kPictureMax || pictureType(res->body).empty()) return fail(ErrNoPicture());
  return std::move(res->body);
}

Result<std::string> Service::gitlabAvatar(const std::string& url, bool list,
                                          const std::function<bool(std::string_view)>& ok) {
  auto res = get(url, kJSONMax, ok);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail("avatar: " + std::to_string(res->status));
  auto j = parse_json(res->body);
  if (!j) return fail(j.error());
  auto field = [](const Json& o) -> std::string {
    if (!o.is_object()) return "";
    auto it = o.find("avatar_url");
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (j->is_array()) return j->empty() ? "" : field((*j)[0]);
  if (j->is_object() && !list) return field(*j);
  return fail("avatar: unexpected answer");
}

Result<std::string> Service::fetch(const Key& k) {
  init();
  std::string base = Base(k.host);
  auto ok = allowed(k.kind, k.host, base);
  if (k.kind == "github") return image(base + "/" + pathEscape(k.owner) + ".png?size=64", ok);
  std::string group = pathEscape(k.owner);  // a "/" of a subgroup goes as %2F
  auto addr = gitlabAvatar(base + "/api/v4/groups/" + group + "?with_projects=false", false, ok);
  if (!addr || addr->empty()) {
    std::string first = k.owner.substr(0, k.owner.find('/'));
    addr = gitlabAvatar(base + "/api/v4/users?username=" + query_escape(first), true, ok);
    if (!addr) return addr;
  }
  if (addr->empty()) return fail(ErrNoPicture());
  return image(*addr, ok);
}

}  // namespace kelm::avatar
