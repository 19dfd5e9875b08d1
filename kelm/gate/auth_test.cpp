/*
 * Exercises an HTTP access gate by feeding it hand-built requests and checking status, headers and
 * body of what comes back. Some tests call the gate or its mint handler directly and record the
 * answer in memory; others go through the router, a served router or a real socket. Time comes
 * from a clock the tests advance, so lockouts and expiries need no waiting. Signed tokens are made
 * with throwaway RSA keys whose public halves a loopback server publishes, and the gate fetches
 * them from there. The minting tests also depend on process-wide environment variables and a
 * temporary home directory, set up and removed around each test.
 */
#include "kelm/gate/auth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/testkit/agent_router.hpp"
#include "kelm/testkit/load.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/mux/none.hpp"

namespace {

using namespace kelm::agent;
using namespace kelm::gate;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelm::httpd::Headers;

// What a handler wrote, for reading back.
class Recorder final : public kelm::httpd::ResponseWriter {
 public:
  Headers& header() override { return h; }
  // The first status wins and later calls change nothing, so write() can call this with 200
  // without undoing an earlier 401. A status of 0 therefore means that no answer was begun, which
  // the tests read as "let through".
  void write_header(int s) override {
    if (!status) status = s;
  }
  void write(std::string_view d) override {
    write_header(200);
    body.append(d);
  }
  bool take_over(kelm::httpd::UpgradeHandler) override { return false; }
  bool wrote_header() const override { return status != 0; }
  Headers h;
  int status = 0;
  std::string body;
};

// Splits the target at the first '?' the way a server would, without the '?' itself:
// "/s/a%20b?x=1" gives raw path "/s/a%20b", raw query "x=1" and path "/s/a b". The default peer
// and host are both loopback, so a test of either has to set its own.
Request req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string body = "", std::string remote = "127.0.0.1:40000") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  // A path with a broken escape is kept as it was written instead of failing the helper.
  r.path = kelm::httpd::unescape(r.raw_path).value_or(r.raw_path);
  r.query = kelm::httpd::Query(r.raw_query);
  for (auto& [k, v] : headers) r.header.add(k, v);
  r.host = r.header.has("host") ? r.header.get("host") : "127.0.0.1:7681";
  r.body = std::move(body);
  r.remote_addr = std::move(remote);
  return r;
}

// A clock the test moves by hand.
struct FakeClock {
  // Starts at the real time, cut to whole milliseconds. Cookie expiries are compared as exact
  // millisecond numbers, so nothing finer may hide in the clock.
  std::atomic<int64_t> ms{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()};
  // The returned function keeps a pointer to this clock, so the clock has to outlive whatever
  // calls it. The atomic member makes the struct impossible to copy or move, which keeps that
  // pointer valid.
  std::function<Clock::time_point()> fn() {
    return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
  // Whole seconds, rounded down, as the exp claim of a token wants them.
  int64_t seconds() const { return ms / 1000; }
};

// An Auth running on its own fake clock. The clock is declared before auth and so is destroyed
// after it. The address given to call() is the one the throttle counts by; the loopback and Secure
// checks look at the request's remote_addr instead, so the two can differ in one request.
struct Gated {
  FakeClock clock;
  std::shared_ptr<Auth> auth;
  explicit Gated(AuthConfig c) {
    // The clock has to be in the config before NewAuth takes it; any Now the caller had set is
    // replaced.
    c.Now = clock.fn();
    auth = NewAuth(std::move(c));
  }
  // The gate's answer, status 0 when the request was let through.
  Recorder call(Request r, const std::string& ip = "203.0.113.7") {
    Recorder w;
    // Handle returns true when it has answered the request itself. On false it must have written
    // nothing, because the next handler still has to write its own status and headers.
    if (!auth->Handle(w, r, ip)) {
      EXPECT_FALSE(w.wrote_header());
    }
    return w;
  }
};

// Cuts a Set-Cookie value down to the name=value pair a browser sends back, dropping Path, Max-Age
// and the other attributes.
std::string cookieValue(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// ---- keys, tokens and a key server of our own -------------------------------

std::string b64url(std::string_view s) {
  // The URL alphabet, with '-' and '_' in place of '+' and '/'. No '=' padding is written, as JWTs
  // and JWKs require.
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // Three bytes fill 24 bits and come out as four characters; one or two left-over bytes give
    // two or three. "a" is 0x61, so v is 0x610000, the top two groups are 24 and 16, and the
    // result is "YQ". The cast to uint8_t keeps bytes above 0x7f from being sign-extended over the
    // other bits.
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (i + 1 < s.size()) out.push_back(abc[(v >> 6) & 63]);
    if (i + 2 < s.size()) out.push_back(abc[v & 63]);
  }
  return out;
}

struct TestKey {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ~TestKey() { EVP_PKEY_free(key); }
  // Reads one number of the public key as big-endian bytes without leading zeros, the form a JWK
  // carries. The usual exponent 65537 gives the bytes 01 00 01, which b64url turns into "AQAB".
  // OpenSSL allocates the BIGNUM, so it is freed here.
  std::string param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }
  nlohmann::json jwk(const std::string& kid) const {
    return {{"kid", kid}, {"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"},
            {"n", b64url(param(OSSL_PKEY_PARAM_RSA_N))}, {"e", b64url(param(OSSL_PKEY_PARAM_RSA_E))}};
  }
  // Builds header.claims.signature, signing the first two parts exactly as they are sent, after
  // encoding. The kid is only a label: stranger.jwt(claims) with the default "k1" names the
  // published key but is signed by another, so a verifier finds a key and must then fail on the
  // signature.
  std::string jwt(const nlohmann::json& claims, const std::string& kid = "k1") const {
    std::string head = b64url(nlohmann::json{{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}}.dump());
    std::string signedPart = head + "." + b64url(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    std::size_t len = 0;
    // The first call has no buffer and only reports how much room a signature may need; the second
    // signs and sets len to the real length, hence the cut to len at the end.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
    EVP_MD_CTX_free(md);
    return signedPart + "." + b64url(sig.substr(0, len));
  }
};

// Publishes a key set at one path on loopback and counts the fetches.
struct KeyServer {
  // Guards status and body, which tests change while the server's threads read them.
  std::mutex mu;
  std::string path;
  int status = 200;
  std::string body;
  // Counts requests for the right path once they are past the hold, whatever status they get. The
  // arrived counter goes up before the hold, so arrived 1 with hits 0 means that a fetch is
  // waiting right now.
  std::atomic<int> hits{0};
  std::atomic<int> arrived{0};
  // While held, a request that arrived waits for its answer (a minute at
  // the most): a key server slow for as long as the test needs.
  std::atomic<bool> held{false};
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  kelm::httpd::Server server{[this](kelm::httpd::ResponseWriter& w, Request& r) {
    ++arrived;
    // Waits without holding mu, so a test can still publish or change the status meanwhile. 12000
    // turns of 5 ms make the minute.
    for (int i = 0; i < 12000 && held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(mu);
    if (r.path != path) {
      w.write_header(404);
      return;
    }
    ++hits;
    w.header().set("content-type", "application/json");
    w.write_header(status);
    w.write(body);
  }};
  explicit KeyServer(std::string p) : path(std::move(p)) {
    // Port 0 lets the system pick a free port; base() reads the chosen one back.
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
  }
  ~KeyServer() {
    // Releases waiting handlers first, so the shutdown does not meet requests that are still being
    // held.
    held = false;
    server.shutdown(1s);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void publish(const std::vector<nlohmann::json>& keys) {
    std::lock_guard lk(mu);
    body = nlohmann::json{{"keys", keys}}.dump();
  }
};

const std::string kToken = "s3cret-token-0123456789";

// ---- the router with the gate ------------------------------------------------

TEST(AuthGate, RouterRefusesWithoutTokenAndPassesWithIt) {
  ProxyOptions o;
  o.Mux = std::make_shared<kelm::mux::None>("bash");
  o.Auth = NewAuth(AuthConfig{kToken, "", ""});
  Proxy p(o);
  auto serve = [&](Request r) {
    Recorder w;
    p.ServeHTTP(w, r);
    return w;
  };

  auto plain = serve(req("GET", "/api/version"));
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(plain.h.get("content-type"), "text/plain");
  EXPECT_EQ(plain.body, "unauthorized");

  // An Accept header naming text/html gets the login page instead of the plain text. The page
  // carries the full target, query included, in its "next" field, so that signing in leads back to
  // the page that was asked for.
  auto browser = serve(req("GET", "/api/version?x=1", {{"accept", "text/html,application/xhtml+xml"}}));
  EXPECT_EQ(browser.status, 401);
  EXPECT_EQ(browser.h.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(browser.h.get("cache-control"), "no-store");
  EXPECT_EQ(browser.h.get("referrer-policy"), "no-referrer");
  EXPECT_NE(browser.body.find("<form method=\"POST\" action=\"/login\">"), std::string::npos);
  EXPECT_NE(browser.body.find("name=\"next\" value=\"/api/version?x=1\""), std::string::npos);
  EXPECT_NE(browser.body.find("<p class=\"note\"></p>"), std::string::npos);
  EXPECT_EQ(browser.body.find("<script"), std::string::npos);

  auto wrong = serve(req("GET", "/api/version", {{"x-varlith-token", kToken + "x"}}));
  EXPECT_EQ(wrong.status, 401);
  auto right = serve(req("GET", "/api/version", {{"x-varlith-token", kToken}}));
  EXPECT_EQ(right.status, 200);
  EXPECT_NE(right.body.find("\"mux\":\"none\""), std::string::npos);
}

TEST(AuthGate, ByTokenOnlyWithTheHeader) {
  auto a = NewAuth(AuthConfig{kToken, "", ""});
  EXPECT_TRUE(a->Enabled());
  EXPECT_TRUE(a->ByToken(req("GET", "/", {{"x-varlith-token", kToken}})));
  EXPECT_FALSE(a->ByToken(req("GET", "/", {{"x-varlith-token", kToken.substr(1)}})));
  EXPECT_FALSE(a->ByToken(req("GET", "/")));
  auto open = NewAuth(AuthConfig{});
  EXPECT_FALSE(open->Enabled());
  EXPECT_FALSE(open->ByToken(req("GET", "/", {{"x-varlith-token", ""}})));
}

// ---- the key link and the cookie --------------------------------------------

TEST(AuthGate, TokenLinkRedirectsWithCookieThatAdmits) {
  Gated g(AuthConfig{kToken, "", ""});
  // Both k parameters must go, not just the first, or a key would stay in the address. The rest
  // comes back sorted by name with its escapes intact: "b=2+x&a=%2F1" turns into "a=%2F1&b=2+x".
  auto w = g.call(req("GET", "/s/work?k=" + kToken + "&b=2+x&a=%2F1&k=other"));
  ASSERT_EQ(w.status, 303);
  EXPECT_EQ(w.h.get("location"), "/s/work?a=%2F1&b=2+x");
  EXPECT_EQ(w.h.get("referrer-policy"), "no-referrer");
  std::string set = w.h.get("set-cookie");
  // The cookie carries its expiry in milliseconds, 30 days from now. The fake clock has not moved
  // since the call, so the exact number can be worked out here.
  int64_t expiry = (g.clock.ms + 2592000LL * 1000);
  // After the expiry comes a dot and 43 characters, the length of 32 bytes in base64url without
  // padding.
  EXPECT_TRUE(RE2::FullMatch(set, "varlith_auth=" + std::to_string(expiry) +
                                      R"(\.[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000)"))
      << set;
  std::string cookie = cookieValue(set);

  EXPECT_EQ(g.call(req("GET", "/api/version", {{"cookie", "a=b; " + cookie}})).status, 0);
  // Admitted by the cookie: the key in the address is not looked at.
  EXPECT_EQ(g.call(req("GET", "/?k=wrong", {{"cookie", cookie}})).status, 0);

  auto refused = [&](const std::string& c) { return g.call(req("GET", "/api/version", {{"cookie", c}})).status == 401; };
  std::string changed = cookie;
  // The 43rd character holds four bits of data and two unused ones. Changing 'A' to 'B' touches
  // only an unused bit, so even a signature that a lenient decoder would read as the same bytes
  // has to be refused.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(refused(changed));
  EXPECT_TRUE(refused(cookie.substr(0, cookie.size() - 1)));
  std::string later = cookie;
  // "varlith_auth=" is 13 characters long, so index 14 is the second digit of the expiry. The
  // number is covered by the signature, and changing it must not buy more time.
  later[14] = later[14] == '9' ? '8' : '9';  // a digit of the expiry
  EXPECT_TRUE(refused(later));
  EXPECT_TRUE(refused("varlith_auth=" + std::to_string(expiry) + "."));
  // The value is good but the name only ends in the right one, so the cookie name has to match as
  // a whole and not as a substring.
  EXPECT_TRUE(refused("xvarlith_auth=" + cookie.substr(13)));

  // Another token signs other cookies.
  Gated other(AuthConfig{kToken + "2", "", ""});
  EXPECT_EQ(other.call(req("GET", "/", {{"cookie", cookie}})).status, 401);

  g.clock.advance(2592000s + 1ms);
  EXPECT_TRUE(refused(cookie));
}

TEST(AuthGate, RedirectTargetsStayOnThisSite) {
  Gated g(AuthConfig{kToken, "", ""});
  // Browsers read "//host" and "/\host" as another site, and a line break would start a new
  // header, so such paths are replaced by "/". Only the path is given up: "q=1" survives in the
  // third case. An ordinary path keeps its escapes and its closing slash.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/?k=" + kToken, "/"},
      {"//evil.example/x?k=" + kToken, "/"},
      {"/\\evil.example?k=" + kToken + "&q=1", "/?q=1"},
      {"/s/a%20b/?k=" + kToken, "/s/a%20b/"},
      {"/s/a\r\nx?k=" + kToken, "/"},
  };
  for (const auto& c : cases) {
    auto w = g.call(req("GET", c.target));
    EXPECT_EQ(w.status, 303) << c.target;
    EXPECT_EQ(w.h.get("location"), c.location) << c.target;
  }
}

TEST(AuthGate, CookieIsSecureOnlyOverHTTPS) {
  Gated g(AuthConfig{kToken, "", ""});
  // Secure is set for a TLS connection, or when a peer on loopback, such as a local proxy, says
  // https in x-forwarded-proto in any letter case. From another address the header has no effect.
  struct Case {
    std::string remote, proto;
    bool tls, secure;
  } cases[] = {
      {"127.0.0.1:5000", "", false, false},
      {"127.0.0.1:5000", "https", false, true},
      {"[::1]:5000", "HTTPS", false, true},
      {"198.51.100.2:5000", "https", false, false},  // anyone may write the header
      {"198.51.100.2:5000", "", true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.proto.empty()) h.emplace_back("x-forwarded-proto", c.proto);
    auto r = req("GET", "/?k=" + kToken, h, "", c.remote);
    r.tls = c.tls;
    auto w = g.call(r);
    EXPECT_EQ(w.h.get("set-cookie").ends_with("; Secure"), c.secure) << c.remote << " " << c.proto;
  }
}

// ---- the login form ------------------------------------------------------------

TEST(AuthGate, LoginFormAndLogout) {
  Gated g(AuthConfig{kToken, "", ""});
  auto form = [&](const std::string& body, std::string type = "application/x-www-form-urlencoded") {
    return g.call(req("POST", "/login", {{"content-type", type}}, body));
  };
  // The next field is checked after form decoding: "%2F%2Fevil.example" becomes "//evil.example"
  // and is dropped. A tab is refused like a line break, because browsers remove tabs from
  // addresses and "/", tab, "/host" would become "//host". A refused target still signs the user
  // in and leads to "/".
  struct Case {
    std::string next, location;
  } cases[] = {
      {"", "/"},
      {"%2Fs%2Fw%3Fa%3D1", "/s/w?a=1"},
      {"%2F%2Fevil.example", "/"},
      {"https%3A%2F%2Fevil.example", "/"},
      {"%2F%5Cevil.example", "/"},
      {"%2Fa%0D%0ASet-Cookie%3A+x%3D1", "/"},
      {"%2Fa%09b", "/"},
  };
  for (const auto& c : cases) {
    auto w = form("token=" + kToken + "&next=" + c.next);
    EXPECT_EQ(w.status, 303) << c.next;
    EXPECT_EQ(w.h.get("location"), c.location) << c.next;
    EXPECT_TRUE(w.h.get("set-cookie").ends_with("Max-Age=2592000")) << c.next;
  }
  // A failed login keeps the target for the next try, escaped for the attribute it is put in. This
  // and the three refusals that follow come from one address and stay under the throttle's limit;
  // more wrong tries added here could turn a 401 into a 429.
  auto bad = form("token=nope&next=%2Fs%2F%3Cw%3E");
  EXPECT_EQ(bad.status, 401);
  EXPECT_FALSE(bad.h.has("set-cookie"));
  EXPECT_NE(bad.body.find("<p class=\"error\">That token was not accepted.</p>"), std::string::npos);
  EXPECT_NE(bad.body.find("value=\"/s/&lt;w&gt;\""), std::string::npos);
  EXPECT_EQ(form("token=" + kToken, "text/plain").status, 401);  // not a form

  // Only POST on exactly /login is the form; anything else meets the gate.
  EXPECT_EQ(g.call(req("GET", "/login")).status, 401);
  EXPECT_EQ(g.call(req("POST", "/login/", {{"content-type", "application/x-www-form-urlencoded"}},
                       "token=" + kToken)).status, 401);

  // No cookie or token is sent, so signing out needs no credentials. Max-Age=0 makes the browser
  // drop the cookie at once, and the Path matches the one it was set with, without which the old
  // cookie would stay.
  auto out = g.call(req("POST", "/logout"));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.h.get("set-cookie"), "varlith_auth=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_NE(out.body.find("<p class=\"note\">Signed out in this browser.</p>"), std::string::npos);
}

// The '&' has to be replaced before or together with the others: done last, it would turn "&lt;"
// into "&amp;lt;".
TEST(AuthGate, EscapesPageText) { EXPECT_EQ(esc("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&quot;f"); }

// ---- the throttle --------------------------------------------------------------

TEST(AuthGate, ThrottleLocksOutAfterFiveFailures) {
  Gated g(AuthConfig{kToken, "", ""});
  auto wrongKey = [&](const std::string& ip = "203.0.113.7") { return g.call(req("GET", "/?k=wrong"), ip); };
  // A wrong header is neither struck nor throttled.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.call(req("GET", "/", {{"x-varlith-token", "x"}})).status, 401);
  // All five are answered as ordinary refusals. The fifth starts a 5 s lock, which shows only from
  // the next request on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wrongKey().status, 401) << i;

  auto locked = wrongKey();
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.h.get("retry-after"), "5");
  EXPECT_EQ(locked.h.get("content-type"), "text/plain");
  EXPECT_EQ(locked.body, "too many attempts \u2014 wait 5s");
  // Locked out: even the right token is not looked at, here or in the form.
  EXPECT_EQ(g.call(req("GET", "/?k=" + kToken)).status, 429);
  EXPECT_EQ(g.call(req("POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}},
                       "token=" + kToken)).status, 429);
  // Other addresses are not.
  EXPECT_EQ(wrongKey("198.51.100.9").status, 401);
  g.clock.advance(4500ms);
  // Half a second of the lock is left. It is rounded up to 1, since 0 would invite a retry while
  // the lock still holds.
  EXPECT_EQ(wrongKey().h.get("retry-after"), "1");

  // 6th to 9th failures, each after the lock ran out: 10, 20, 40, 80 s.
  for (int wait : {10, 20, 40, 80}) {
    g.clock.advance(std::chrono::seconds(wait));  // past the previous lock
    EXPECT_EQ(wrongKey().status, 401);
    // This try falls inside the new lock and is not counted as a failure. If it were, the waits
    // would grow by two steps a round instead of doubling.
    EXPECT_EQ(wrongKey().h.get("retry-after"), std::to_string(wait));
  }
  // The 10th failure gives 160 s; the 11th would double to 320 but stops at 300, and so does the
  // 12th. In the last round the clock moves by exactly the 300 s of the lock, so a lock is over at
  // the moment its time is up.
  for (int wait : {160, 300, 300}) {
    g.clock.advance(std::chrono::seconds(wait));
    EXPECT_EQ(wrongKey().status, 401);
    EXPECT_EQ(wrongKey().h.get("retry-after"), std::to_string(wait));
  }

  // The right token after the lock clears the count.
  g.clock.advance(300s);
  EXPECT_EQ(g.call(req("GET", "/?k=" + kToken)).status, 303);
  // Had the count survived the success, the first wrong key would have locked the address again.
  // Five plain refusals show that it starts from zero.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wrongKey().status, 401) << i;
  EXPECT_EQ(wrongKey().status, 429);
}

// ---- one-shot keys ------------------------------------------------------------

TEST(AuthGate, OneShotKeysWorkOnceAndExpire) {
  Gated g(AuthConfig{kToken, "", ""});
  std::string key = g.auth->Mint(60s);
  EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{32}"));
  EXPECT_NE(key, g.auth->Mint(60s));
  auto w = g.call(req("GET", "/?k=" + key));
  EXPECT_EQ(w.status, 303);
  // A one-shot key buys a session of 12 hours, against the 30 days of the token itself.
  EXPECT_TRUE(w.h.get("set-cookie").ends_with("Max-Age=43200"));
  // A spent key is answered just like one that never existed.
  auto again = g.call(req("GET", "/?k=" + key));
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find("That token was not accepted."), std::string::npos);

  std::string late = g.auth->Mint(60s);
  // Exactly 60 s later the key is already dead: its last valid moment lies before the end of its
  // lifetime.
  g.clock.advance(60s);
  EXPECT_EQ(g.call(req("GET", "/?k=" + late)).status, 401);
}

// ---- access control off --------------------------------------------------------

TEST(AuthGate, WithoutCredentialsOnlyLoopbackUnderLoopbackNames) {
  Gated g(AuthConfig{"", "team", ""});  // a team without an audience does not count
  EXPECT_FALSE(g.auth->Enabled());
  struct Case {
    std::string remote, host;
    int status;
  } cases[] = {
      {"127.0.0.1:1", "127.0.0.1:7681", 0},     {"127.0.0.1:1", "localhost:7681", 0},
      {"[::1]:1", "[::1]:7681", 0},             {"127.0.0.1:1", "LOCALHOST", 0},
      {"127.0.0.1:1", "evil.example:7681", 403}, {"127.0.0.1:1", "", 403},
      {"192.0.2.4:1", "127.0.0.1:7681", 403},
  };
  for (const auto& c : cases) {
    auto r = req("GET", "/api/version", {{"host", c.host}}, "", c.remote);
    r.host = c.host;
    EXPECT_EQ(g.call(r).status, c.status) << c.remote << " " << c.host;
  }
  // The form is not the gate's then: the request just passes.
  EXPECT_EQ(g.call(req("POST", "/login", {}, "token=x")).status, 0);
  EXPECT_EQ(g.call(req("POST", "/logout")).status, 0);
}

// ---- Cloudflare Access assertions ---------------------------------------------

struct AuthAccess : ::testing::Test {
  TestKey key, stranger;
  KeyServer certs{"/cdn-cgi/access/certs"};
  void SetUp() override { certs.publish({key.jwk("k1")}); }
  // The fourth field points the gate at the local key server. Without an argument no token is set
  // and the assertion is the sole check.
  AuthConfig config(std::string token = "") {
    return AuthConfig{std::move(token), "team", "aud-1", certs.base() + "/cdn-cgi/access/certs"};
  }
};

TEST_F(AuthAccess, AssertionsAcceptedAndRefused) {
  Gated g(config());
  EXPECT_TRUE(g.auth->Enabled());
  int64_t now = g.clock.seconds();
  // The audience may be a single string or a list holding the expected one; a value of another
  // type is refused like a wrong one. A missing exp counts as a refusal too, not as a token that
  // never ends.
  struct Case {
    std::string name, assertion;
    int status;
  } cases[] = {
      {"valid", key.jwt({{"aud", "aud-1"}, {"exp", now + 60}}), 0},
      {"audience list", key.jwt({{"aud", {"x", "aud-1"}}, {"exp", now + 60}}), 0},
      {"wrong audience", key.jwt({{"aud", "aud-2"}, {"exp", now + 60}}), 403},
      {"audience not a text", key.jwt({{"aud", 1}, {"exp", now + 60}}), 403},
      {"expired", key.jwt({{"aud", "aud-1"}, {"exp", now - 1}}), 403},
      {"no expiry", key.jwt({{"aud", "aud-1"}}), 403},
      {"unknown kid", stranger.jwt({{"aud", "aud-1"}, {"exp", now + 60}}, "k9"), 403},
      {"not three parts", "a.b", 403},
      {"missing", "", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.assertion.empty()) h.emplace_back("cf-access-jwt-assertion", c.assertion);
    auto w = g.call(req("GET", "/api/version", h));
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "Cloudflare Access required") << c.name;
    }
  }
  // A changed signature byte, and a changed claim under the old signature.
  std::string good = key.jwt({{"aud", "aud-1"}, {"exp", now + 60}});
  std::string badSig = good;
  // Five characters from the end, every bit of a character counts. The 256 signature bytes encode
  // to 342 characters, and the very last one carries four unused bits, so a change there could
  // decode to the same signature.
  badSig[badSig.size() - 5] = badSig[badSig.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(g.auth->verifyAccess(badSig));
  auto dot = good.find('.');
  // Header and signature are taken over unchanged and only exp is raised, so nothing but the
  // signature check can refuse this token.
  std::string forged = good.substr(0, dot) + "." + b64url(nlohmann::json{{"aud", "aud-1"}, {"exp", now + 6000}}.dump()) +
                       good.substr(good.rfind('.'));
  EXPECT_FALSE(g.auth->verifyAccess(forged));
  EXPECT_TRUE(g.auth->verifyAccess(good));
  // The unknown kid above did not trigger another fetch either, so made-up key names cannot drive
  // requests to the key server.
  EXPECT_EQ(certs.hits, 1);  // fetched once, then cached for the hour
  g.clock.advance(1h);
  EXPECT_FALSE(g.auth->verifyAccess(good));  // expired meanwhile, not fetched
  // The lifetime counts from the old value of now, so an hour of it is left. The cached keys are
  // exactly one hour old here, which is enough to have them fetched again.
  EXPECT_TRUE(g.auth->verifyAccess(key.jwt({{"aud", "aud-1"}, {"exp", now + 7200}})));
  EXPECT_EQ(certs.hits, 2);
}

TEST_F(AuthAccess, UnreachableKeysRefuseUntilTheyCanBeFetched) {
  Gated g(config());
  std::string good = key.jwt({{"aud", "aud-1"}, {"exp", g.clock.seconds() + 60}});
  {
    // The handler reads status and body under this lock on a server thread.
    std::lock_guard lk(certs.mu);
    certs.status = 500;
  }
  EXPECT_FALSE(g.auth->verifyAccess(good));
  {
    std::lock_guard lk(certs.mu);
    certs.status = 200;
    certs.body = "not json";
  }
  EXPECT_FALSE(g.auth->verifyAccess(good));
  // The clock has not moved since the failures, so a failed fetch is not remembered and the next
  // check tries again. The wanted key comes second in the set, which shows that it is found by kid
  // and not by position.
  certs.publish({stranger.jwk("k9"), key.jwk("k1")});
  EXPECT_TRUE(g.auth->verifyAccess(good));
}

TEST_F(AuthAccess, AccessComesOnTopOfTheToken) {
  Gated g(config(kToken));
  std::string good = key.jwt({{"aud", "aud-1"}, {"exp", g.clock.seconds() + 60}});
  // The token is checked first: without it the answer is 401 even with a good assertion. Once the
  // token fits, a missing assertion gives 403.
  EXPECT_EQ(g.call(req("GET", "/", {{"cf-access-jwt-assertion", good}})).status, 401);
  EXPECT_EQ(g.call(req("GET", "/", {{"x-varlith-token", kToken}})).status, 403);
  EXPECT_EQ(g.call(req("GET", "/", {{"x-varlith-token", kToken}, {"cf-access-jwt-assertion", good}})).status, 0);
  // The form is answered before the assertion is asked for, and its cookie
  // does not stand in for the assertion.
  auto login = g.call(req("POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}}, "token=" + kToken));
  ASSERT_EQ(login.status, 303);
  std::string cookie = cookieValue(login.h.get("set-cookie"));
  EXPECT_EQ(g.call(req("GET", "/", {{"cookie", cookie}})).status, 403);
  EXPECT_EQ(g.call(req("GET", "/", {{"cookie", cookie}, {"cf-access-jwt-assertion", good}})).status, 0);
  EXPECT_EQ(g.call(req("POST", "/logout")).status, 200);
}

// ---- minting ----------------------------------------------------------------------

struct AuthMint : ::testing::Test {
  TestKey key, stranger;
  KeyServer idp{"/realms/t/protocol/openid-connect/certs"};
  std::string home;
  std::string issuer;
  void SetUp() override {
    idp.publish({key.jwk("k1")});
    // The key server's path is this issuer's path plus "/protocol/openid-connect/certs". The two
    // have to stay in step, or the gate's fetch ends in a 404 and every mint is refused.
    issuer = idp.base() + "/realms/t";
    setenv("VARLITH_ISSUER", issuer.c_str(), 1);
    // Clears a value left in the caller's environment, so the default client name "kelm-control"
    // applies, the one claims() puts in azp.
    unsetenv("VARLITH_CONTROL_CLIENT");
    std::string t = kelm::testkit::tempTemplate("kelm-auth");
    // mkdtemp writes the final name into the buffer it is given, hence the separate, writable
    // string.
    home = mkdtemp(t.data());
    setenv("VARLITH_HOME", home.c_str(), 1);
    // The subject stored here is the owner that a mint request must name.
    ASSERT_TRUE(kelm::write_json(home + "/auth.json", kelm::Json{{"accessToken", "x"}, {"subject", "user-1"}}, 0600));
  }
  void TearDown() override {
    unsetenv("VARLITH_HOME");
    unsetenv("VARLITH_ISSUER");
    fs::remove_all(home);
  }
  std::string bearer(nlohmann::json claims) { return "Bearer " + key.jwt(claims); }
  nlohmann::json claims(int64_t now) { return {{"iss", issuer}, {"azp", "kelm-control"}, {"exp", now + 60}}; }
  // Goes straight to ServeMint and not through Handle, so the token and the throttle play no part
  // in the answer.
  Recorder mint(Gated& g, const std::string& authorization, const std::string& body = R"({"owner":"user-1"})") {
    Recorder w;
    auto r = req("POST", "/api/mint", {{"authorization", authorization}}, body);
    g.auth->ServeMint(w, r);
    return w;
  }
};

TEST_F(AuthMint, MintsAKeyThatOpensTheMachineOnce) {
  Gated g(AuthConfig{kToken, "", ""});
  auto w = mint(g, bearer(claims(g.clock.seconds())));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.h.get("cache-control"), "no-store");
  EXPECT_EQ(w.h.get("content-type"), "application/json;charset=utf-8");
  auto j = nlohmann::ordered_json::parse(w.body);
  // The key is random and is therefore copied from the answer into the expected text. Comparing
  // dumps of ordered JSON also checks the order of the fields and that there are no others.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"key", j["key"]}, {"expiresIn", 60}, {"owner", "user-1"}}).dump());
  std::string k = j["key"];
  auto open = g.call(req("GET", "/s/work?k=" + k));
  EXPECT_EQ(open.status, 303);
  EXPECT_TRUE(open.h.get("set-cookie").ends_with("Max-Age=43200"));
  EXPECT_EQ(g.call(req("GET", "/s/work?k=" + k)).status, 401);
}

TEST_F(AuthMint, RefusesWhatIsNotTheControlPlaneOrTheOwner) {
  Gated g(AuthConfig{kToken, "", ""});
  int64_t now = g.clock.seconds();
  // These two helpers spoil one claim and leave the rest valid, so each refusal can be put down to
  // that claim alone.
  auto without = [&](const char* name) {
    auto c = claims(now);
    c.erase(name);
    return c;
  };
  auto with = [&](const char* name, nlohmann::json v) {
    auto c = claims(now);
    c[name] = v;
    return c;
  };
  // The body limit is 4096 bytes and includes its last byte. {"owner":"user-1"} is 18 characters,
  // so 4096 - 18 spaces fill it exactly and are harmless after the JSON, while 4097 spaces give
  // 413 even with a valid bearer token.
  struct Case {
    std::string name, authorization, body;
    int status;
    std::string error;
  } cases[] = {
      {"no header", "", R"({"owner":"user-1"})", 403, "not the control plane"},
      {"not bearer", "Basic " + key.jwt(claims(now)), R"({"owner":"user-1"})", 403, "not the control plane"},
      {"no exp", bearer(without("exp")), R"({"owner":"user-1"})", 403, "not the control plane"},
      {"expired", bearer(with("exp", now - 1)), R"({"owner":"user-1"})", 403, "not the control plane"},
      {"other azp", bearer(with("azp", "kelm-cli")), R"({"owner":"user-1"})", 403, "not the control plane"},
      {"other issuer", bearer(with("iss", issuer + "x")), R"({"owner":"user-1"})", 403, "not the control plane"},
      {"other key", "Bearer " + stranger.jwt(claims(now)), R"({"owner":"user-1"})", 403, "not the control plane"},
      {"other owner", bearer(claims(now)), R"({"owner":"user-2"})", 403, "not this owner"},
      {"no owner", bearer(claims(now)), "not json", 403, "not this owner"},
      {"too large", bearer(claims(now)), std::string(4097, ' '), 413, "request too large"},
      {"just fits", bearer(claims(now)), R"({"owner":"user-1"})" + std::string(4096 - 18, ' '), 200, ""},
  };
  for (const auto& c : cases) {
    auto w = mint(g, c.authorization, c.body);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(w.body, nlohmann::json({{"error", c.error}}).dump() + "\n") << c.name;
    }
  }

  // The gate was built before this change and still follows it, so the client name is read at the
  // time of the mint and not kept from the start. Naming another client replaces the default; it
  // does not add to it.
  setenv("VARLITH_CONTROL_CLIENT", "other-control", 1);
  EXPECT_EQ(mint(g, bearer(claims(now))).status, 403);
  EXPECT_EQ(mint(g, bearer(with("azp", "other-control"))).status, 200);
  unsetenv("VARLITH_CONTROL_CLIENT");

  // Signed out, with no issuer named: nothing is the control plane.
  fs::remove(home + "/auth.json");
  unsetenv("VARLITH_ISSUER");
  EXPECT_EQ(mint(g, bearer(claims(now))).status, 403);
}

TEST_F(AuthMint, AnOpenAgentSaysSo) {
  Gated g(AuthConfig{});
  auto w = mint(g, bearer(claims(g.clock.seconds())));
  ASSERT_EQ(w.status, 200);
  // Without a token there is nothing for a key to open, so the answer says so with a null key and
  // still names the owner.
  EXPECT_EQ(w.body, "{\"key\":null,\"open\":true,\"owner\":\"user-1\"}\n");
  EXPECT_EQ(w.h.get("cache-control"), "no-store");
}

TEST_F(AuthMint, ASlowKeyServerHoldsNoWorker) {
  // Set before any request goes out, so that the first fetch of the keys is sure to get stuck.
  idp.held = true;
  Gated g(AuthConfig{kToken, "", ""});
  ProxyOptions o;
  o.Mux = std::make_shared<kelm::mux::None>("bash");
  o.Auth = g.auth;
  o.Mint = g.auth;
  kelm::testkit::AgentRouter served(o);
  // More forged but well-formed tokens than the server has workers, all
  // waiting for the keys at once.
  std::string forged = "Bearer " + stranger.jwt(claims(g.clock.seconds()));
  std::vector<std::thread> minters;
  std::atomic<int> refused{0};
  for (int i = 0; i < 12; ++i)
    minters.emplace_back([&] {
      auto r = served.call("POST", "/api/mint", R"({"owner":"user-1"})", {{"authorization", forged}});
      if (r.status == 403 && r.body == "{\"error\":\"not the control plane\"}\n") ++refused;
    });
  // Waits until a fetch is really stuck before the next checks. The count of one is a glimpse, as
  // other threads may not have asked yet; the hits check after the joins is what proves there was
  // a single fetch.
  ASSERT_TRUE(kelm::testkit::eventually([&] { return idp.arrived.load() == 1; }));
  // Neither the loop's answers nor a worker's wait for the key server: they
  // come while it still holds its answer back.
  EXPECT_EQ(served.answer("GET", "/healthz").second, "ok");
  EXPECT_EQ(served.call("GET", "/api/sessions", "", {{"x-varlith-token", kToken}}).status, 200);
  // Confirms that the answers above came during the wait: the key server has not replied and no
  // mint has been decided. It has to stand before held is cleared.
  EXPECT_EQ(idp.hits.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  idp.held = false;
  // The threads use local variables by reference, and refused is complete only once all of them
  // have ended.
  for (auto& t : minters) t.join();
  EXPECT_EQ(refused.load(), 12);
  EXPECT_EQ(idp.hits.load(), 1) << "one fetch served every waiting request";
  // The keys are kept: a real control-plane token is answered at once.
  auto made = served.call("POST", "/api/mint", R"({"owner":"user-1"})",
                          {{"authorization", bearer(claims(g.clock.seconds()))}});
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(idp.hits.load(), 1);
}

// ---- over a real listener ----------------------------------------------------------

// One request over a fresh connection; the whole answer as sent.
std::string roundTrip(int port, const std::string& request) {
  int fd = kelm::testkit::dialLoopback(port);
  if (fd < 0) return "";
  std::size_t off = 0;
  // A socket may take only part of the data in one write, so the rest is sent from where it
  // stopped.
  while (off < request.size()) {
    ssize_t n = ::write(fd, request.data() + off, request.size() - off);
    if (n <= 0) break;
    off += std::size_t(n);
  }
  std::string out;
  char buf[4096];
  // Reads until the server closes the connection, not until the answer's length is reached. The
  // request must therefore ask for "Connection: close", or this could wait on a connection kept
  // alive.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

TEST(AuthGate, KeyLinkCookieOverTheWire) {
  ProxyOptions o;
  o.Mux = std::make_shared<kelm::mux::None>("bash");
  o.Auth = NewAuth(AuthConfig{kToken, "", ""});
  Proxy p(o);
  kelm::httpd::Server server([&](kelm::httpd::ResponseWriter& w, Request& r) { p.ServeHTTP(w, r); });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  // Ends after a complete header line but without the blank line that closes the headers, so a
  // caller can add a Cookie line first and must add the final line break itself.
  std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";

  std::string first = roundTrip(server.port(), "GET /sessions?k=" + kToken + "&x=1" + head + "\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 303")) << first;
  std::string location, cookie;
  // Header names are matched in any letter case, since HTTP gives their case no meaning.
  EXPECT_TRUE(RE2::PartialMatch(first, "(?i)\r\nlocation: ([^\r]*)\r\n", &location)) << first;
  EXPECT_EQ(location, "/sessions?x=1");
  ASSERT_TRUE(RE2::PartialMatch(first, "(?i)\r\nset-cookie: (varlith_auth=[^;\r]*)", &cookie)) << first;

  std::string admitted = roundTrip(server.port(), "GET /api/version" + head + "Cookie: " + cookie + "\r\n\r\n");
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 200")) << admitted;
  std::string refused = roundTrip(server.port(), "GET /api/version" + head + "\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  server.shutdown(1s);
}

}  // namespace
