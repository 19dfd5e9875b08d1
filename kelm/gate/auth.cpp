/*
 * Decides whether a request may pass, and otherwise answers it with a login page, a redirect or a
 * refusal. Handle tries logout, login and the general check in turn. A correct token or one-shot
 * key is turned into a signed cookie that carries its own expiry, so later requests are checked by
 * recomputing an HMAC and no session is stored. The strike records and one-shot keys are shared
 * between requests and guarded by one mutex. Signed tokens from outside have their claims checked
 * first, and only then their RSA signature, against keys that a cached, shared fetch on a separate
 * thread provides.
 */
#include "kelm/gate/auth.hpp"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/home/home.hpp"
#include "kelm/httpd/netutil.hpp"

namespace kelm::gate {

using httpd::constantEq;
using httpd::hostOf;
using httpd::isLoopbackAddr;
using httpd::isLoopbackHost;
using httpd::text;
using httpd::writeJSON;
namespace {

// Fixed forever: changing it would sign every issued cookie out.
constexpr std::string_view kCookieLabel = "kelm-login-cookie:";
// A change to the label's length stops the build here; an edit that keeps 18 characters does not.
static_assert(kCookieLabel.size() == 18);

// Thirty days, for a visitor who proved the shared token. A one-shot key earns only the twelve
// hours of the next constant.
constexpr int kTokenCookieSeconds = 2592000;
constexpr int kKeyCookieSeconds = 43200;
constexpr std::string_view kRejected = "That token was not accepted.";
// Past this many strike records, those not locked out right now make room:
// an unbounded map would let a caller with many addresses fill the memory.
constexpr std::size_t kMaxStrikes = 10000;
// How long a mint request waits for the identity service's keys.
constexpr std::chrono::seconds kKeyWait{5};

// The name must stand at the start or after a semicolon, so a cookie whose name merely ends in
// varlith_auth does not match. The value runs to the next semicolon.
const RE2& cookiePattern() {
  static const RE2 re(R"((?:^|;\s*)varlith_auth=([^;]+))");
  return re;
}
const RE2& bearerPattern() {
  static const RE2 re("^Bearer (.+)$");
  return re;
}


int64_t millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Base64url without padding. A last group of one byte gives two characters and one of two bytes
// gives three: a 32-byte HMAC becomes ten full groups (40 characters) plus 3, so 43, which is also
// what the reserve computes: (128 + 2) / 3.
std::string b64url(const unsigned char* p, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  for (std::size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (i + 1 < n) out.push_back(abc[(v >> 6) & 63]);
    if (i + 2 < n) out.push_back(abc[v & 63]);
  }
  return out;
}

// Base64url without padding; none for any character outside the alphabet.
std::optional<std::string> unb64url(std::string_view s) {
  // One character left over after groups of four holds 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (s.size() % 4 == 1) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top of acc harmlessly: at most 12 bits are pending at a time, and
    // the mask below picks just the 8 wanted. Bits left at the end are dropped: 43 characters hold
    // 258 bits, giving 32 bytes and 2 spare bits.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string_view trimPad(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}




// The visitor reached us over https: a cookie it gets should never travel in the clear.
bool overHTTPS(const Request& r) {
  // A direct TLS connection settles it; otherwise the forwarded header counts only when the peer
  // address is loopback, since a remote client can write any header it likes.
  if (r.tls) return true;
  // Only a route's own process on this machine may say how the visitor came.
  return to_lower(r.header.get("x-forwarded-proto")) == "https" && isLoopbackAddr(hostOf(r.remote_addr));
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// A place on this site to send the browser to; anything else becomes "/".
// Control characters would end the location header early.
std::string localTarget(std::string t) {
  // Browsers read both "//host" and "/\host" as the address of another site, so a leading slash
  // alone does not prove that the target is local.
  if (!t.starts_with("/") || t.starts_with("//") || t.starts_with("/\\") || hasControl(t)) return "/";
  return t;
}

// Pairs keep their order and duplicates are kept. Empty parts are skipped and a part without "="
// gets an empty value: "a=1&&b" gives (a, 1) and (b, empty). A pair whose name or value cannot be
// unescaped is dropped and the rest still count.
std::vector<std::pair<std::string, std::string>> parsePairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = httpd::unescape(part.substr(0, eq), true);
    auto v = httpd::unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}


// The query without any "k", keys in sorted order, values of a key in order.
std::string queryWithoutKey(std::string_view raw) {
  auto pairs = parsePairs(raw);
  std::erase_if(pairs, [](const auto& p) { return p.first == "k"; });
  // The sort must be stable to keep repeated keys in their order: "k=x&b=2&a=1&b=1" becomes
  // "a=1&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += query_escape(k) + "=" + query_escape(v);
  }
  return out;
}

// A missing file, a malformed one or a subject that is not text all give the empty string, which
// callers take as signed out.
std::string readSubject() {
  auto j = read_json(home::Dir() + "/auth.json");
  if (!j || !j->is_object()) return "";
  auto it = j->find("subject");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

// A compact signed token: its claims (the JSON object of the second part), the
// part that was signed, and the signature. The header is never read: only RSA
// with SHA-256 is ever tried, whatever it names.
struct splitToken {
  nlohmann::json claims;
  std::string signedPart;
  std::string signature;
};

// Exactly two dots are required. The signed part is kept as it was sent, "aaa.bbb" of
// "aaa.bbb.ccc", because the signature covers those encoded characters and not the decoded JSON.
// Nothing here checks the signature, so the claims prove nothing until signedByAny agrees.
std::optional<splitToken> splitJWT(std::string_view token) {
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto payload = unb64url(trimPad(token.substr(d1 + 1, d2 - d1 - 1)));
  auto sig = unb64url(trimPad(token.substr(d2 + 1)));
  if (!payload || !sig) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, so a malformed token is
  // an ordinary refusal and not a throw.
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  return splitToken{std::move(claims), std::string(token.substr(0, d2)), std::move(*sig)};
}

// exp as a number of seconds; 0 when absent, none when it is not a number.
std::optional<double> expClaim(const nlohmann::json& c) {
  auto it = c.find("exp");
  if (it == c.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A text claim; empty when absent, none when it is not a text.
std::optional<std::string> textClaim(const nlohmann::json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool unexpired(const nlohmann::json& c, Clock::time_point now) {
  auto exp = expClaim(c);
  // A token without exp is refused, as expClaim gives 0 for it. The limit is inclusive and has no
  // leeway: exp 1000 still passes at 1000000 ms and fails at 1000001.
  return exp && *exp != 0 && *exp * 1000 >= double(millis(now));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds an OpenSSL public key from the published modulus and exponent, or gives null for a key
// that cannot be used, which signedByAny then skips. A key that names no algorithm is accepted as
// RS256.
Pkey rsa(const jwk& k) {
  if (k.kty != "RSA" || !(k.alg.empty() || k.alg == "RS256")) return nullptr;
  auto n = unb64url(k.n);
  auto e = unb64url(k.e);
  // The exponent may take four bytes at most; the usual "AQAB" decodes to the three bytes 01 00
  // 01, which is 65537.
  if (!n || !e || n->empty() || e->empty() || e->size() > 4) return nullptr;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn((const unsigned char*)n->data(), int(n->size()), nullptr),
                                                 BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn((const unsigned char*)e->data(), int(e->size()), nullptr),
                                                 BN_free);
  // The builder refers to the two numbers without copying them until OSSL_PARAM_BLD_to_param runs,
  // so bn and be must stay alive until then.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

// Tries the keys one after another and does not look at which one the token names. An empty list
// gives false, and that is how a failed key fetch ends in a refusal.
bool signedByAny(const std::vector<jwk>& keys, std::string_view signedPart, std::string_view signature) {
  for (const auto& k : keys) {
    Pkey key = rsa(k);
    if (!key) continue;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) continue;
    // OpenSSL gives 0 for a wrong signature and may give a negative number for other errors, so
    // the result has to be compared with 1 and not just tested for truth.
    if (EVP_DigestVerify(md.get(), (const unsigned char*)signature.data(), signature.size(),
                         (const unsigned char*)signedPart.data(), signedPart.size()) == 1)
      return true;
  }
  return false;
}

// The identity service's keys, for control-plane tokens: one set per process.
keySet& controlKeys() {
  static keySet ks;
  return ks;
}

// None means the answer is unusable and leaves the cache alone, while an empty list is a valid
// answer that replaces it. A single entry that is not an object, or has a field that is not text,
// makes the whole set unusable.
std::optional<std::vector<jwk>> decodeKeys(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<jwk> out;
  auto it = doc.find("keys");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& k : *it) {
    if (!k.is_object()) return std::nullopt;
    jwk key;
    const std::pair<const char*, std::string*> fields[] = {
        {"kty", &key.kty}, {"alg", &key.alg}, {"n", &key.n}, {"e", &key.e}};
    for (auto [name, field] : fields) {
      auto v = textClaim(k, name);
      if (!v) return std::nullopt;
      *field = std::move(*v);
    }
    out.push_back(std::move(key));
  }
  return out;
}

// The form is left open here; page() adds the hidden next field, the button and the message, then
// closes it. The field name "token" and the action "/login" must match what Login reads.
const char* kPageHead =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>varlith-tunnel</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">\n"
    "<meta name=\"color-scheme\" content=\"dark\">\n<style>\n"
    "*{box-sizing:border-box}\n"
    "html,body{height:100%;margin:0}\n"
    "body{display:flex;align-items:center;justify-content:center;padding:24px;background:#0b0d12;color:#d7dce5;"
    "font:15px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}\n"
    "form{width:100%;max-width:360px;display:flex;flex-direction:column;gap:12px}\n"
    "h1{margin:0 0 6px;font-size:13px;font-weight:600;letter-spacing:.14em;text-transform:uppercase;color:#7b8698}\n"
    "input,button{height:46px;border-radius:8px;font-family:inherit}\n"
    "input{padding:0 14px;font-size:16px;color:#d7dce5;background:#151922;border:1px solid #262c39;outline:none}\n"
    "input:focus{border-color:#7dd3fc}\n"
    "button{border:0;font-size:15px;font-weight:600;color:#0b0d12;background:#7dd3fc;cursor:pointer}\n"
    "p{margin:2px 0 0;min-height:1.4em;font-size:13px}\n"
    ".error{color:#fca5a5}\n.note{color:#7b8698}\n"
    "</style></head>\n<body>\n<form method=\"POST\" action=\"/login\">\n<h1>varlith-tunnel</h1>\n"
    "<input type=\"password\" name=\"token\" placeholder=\"access token\" autocomplete=\"current-password\" "
    "autocapitalize=\"off\" autocorrect=\"off\" spellcheck=\"false\" autofocus>\n";

}  // namespace

// Both kinds of quote are escaped along with the markup characters, so the result can stand inside
// an attribute value, as page() uses it for next, as well as in plain text.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Owned jointly by the keySet and any running fetch thread, so the thread can finish after the
// keySet is gone. mu guards all the fields, and an entry in waiting means that a fetch for that
// address is under way.
struct keySet::State {
  std::mutex mu;
  std::string url;
  std::vector<jwk> keys;
  Clock::time_point at{};
  // Who waits for the fetch in flight, by address.
  std::map<std::string, std::vector<std::function<void(std::vector<jwk>)>>> waiting;
};

keySet::keySet() : st_(std::make_shared<State>()) {}

void keySet::fetch(const std::string& address, Clock::time_point now, std::function<void(std::vector<jwk>)> done) {
  std::shared_ptr<State> st = st_;
  std::optional<std::vector<jwk>> fresh;
  {
    std::lock_guard lk(st->mu);
    if (st->url == address && now - st->at < std::chrono::hours(1)) {
      // Copied under the lock but handed over after it is released, so that done may call back
      // into this keySet without a deadlock.
      fresh = st->keys;
    } else {
      // Only the caller that creates the entry goes on to start a thread; later ones for the same
      // address just add their callback and return.
      auto [it, first] = st->waiting.try_emplace(address);
      it->second.push_back(std::move(done));
      if (!first) return;
    }
  }
  if (fresh) {
    done(std::move(*fresh));
    return;
  }
  // A thread of its own: the fetch holds none of the server's workers, and
  // it keeps the state alive however long the key server takes.
  std::thread([st, address, now] {
    http::Request req;
    req.url = address;
    req.timeout = std::chrono::seconds(10);
    auto res = http::send(req);
    std::optional<std::vector<jwk>> got;
    // A failed request, a status other than 200 or an unreadable body leaves got empty: the old
    // cache stays, the waiters receive no keys, and the next call that finds no fresh keys tries
    // again.
    if (res && res->status == 200) got = decodeKeys(res->body);
    std::vector<std::function<void(std::vector<jwk>)>> waiters;
    {
      std::lock_guard lk(st->mu);
      if (got) {
        st->url = address;
        st->keys = *got;
        // The hour counts from when the fetch was asked for, not from when the answer came.
        st->at = now;
      }
      // Taking the waiters under the same lock that stores the keys leaves no gap: a caller either
      // joined in time to be called below, or comes later and finds the fresh cache or starts a
      // new fetch.
      waiters = std::move(st->waiting[address]);
      st->waiting.erase(address);
    }
    for (auto& w : waiters) w(got ? *got : std::vector<jwk>{});
  }).detach();
}

std::vector<jwk> keySet::get(const std::string& address, Clock::time_point now, std::chrono::milliseconds wait) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<jwk>> keys;
  };
  // Shared with the callback, because the fetch may end after this call has given up waiting and
  // returned.
  auto slot = std::make_shared<Slot>();
  fetch(address, now, [slot](std::vector<jwk> keys) {
    std::lock_guard lk(slot->mu);
    slot->keys = std::move(keys);
    slot->cv.notify_all();
  });
  // Locked only after fetch returns: with fresh keys the callback has already run on this very
  // thread and taken the same mutex. The predicate then finds the keys in place and nothing is
  // waited for.
  std::unique_lock lk(slot->mu);
  slot->cv.wait_for(lk, wait, [&] { return slot->keys.has_value(); });
  return slot->keys.value_or(std::vector<jwk>{});
}

Auth::Auth(AuthConfig c) : cfg(std::move(c)) {
  // Half an Access setting counts as none. Without a token either, the gate is off and Check
  // admits only loopback callers.
  enabled_ = !cfg.Token.empty() || (!cfg.AccessTeam.empty() && !cfg.AccessAud.empty());
  std::string material(kCookieLabel);
  material += cfg.Token;
  // The cookie key depends on nothing but the label and the token, so cookies survive a restart,
  // and a new token invalidates all those issued under the old one.
  SHA256((const unsigned char*)material.data(), material.size(), secret);
  OPENSSL_cleanse(material.data(), material.size());
  now_ = cfg.Now ? cfg.Now : [] { return Clock::now(); };
  if (!cfg.Subject) cfg.Subject = readSubject;
  if (!cfg.Issuer) cfg.Issuer = [] { return std::string(); };
}

std::shared_ptr<Auth> NewAuth(AuthConfig cfg) { return std::make_shared<Auth>(std::move(cfg)); }

bool Auth::Handle(ResponseWriter& w, Request& r, const std::string& ip) {
  // The first that answers ends the chain. Login has to come before Check, which would otherwise
  // refuse the form post of a visitor who has no cookie yet.
  return Logout(w, r) || Login(w, r, ip) || Check(w, r, ip);
}

bool Auth::ByToken(const Request& r) const {
  // Without the test for an empty token, an empty header would match a gate that has no token set.
  return !cfg.Token.empty() && constantEq(r.header.get("x-varlith-token"), cfg.Token);
}

std::string Auth::sign(std::string_view text) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret, sizeof secret, (const unsigned char*)text.data(), text.size(), mac, &len);
  return b64url(mac, len);
}

std::string Auth::cookieFor(int seconds, const Request& r) const {
  // The widening matters: 2592000 * 1000 is 2592000000, more than a 32-bit int holds. At time 1000
  // ms a 43200-second cookie gets the expiry "43201000", and the signature is made over exactly
  // that text.
  std::string expiry = std::to_string(millis(now()) + int64_t(seconds) * 1000);
  std::string c = "varlith_auth=" + expiry + "." + sign(expiry) +
                  "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(seconds);
  if (overHTTPS(r)) c += "; Secure";
  return c;
}

// Expects "expiry.signature" and ignores anything after a second dot. The expiry must be a whole
// number that fits 64 bits and is not yet past. Max-Age is only a request to the browser; this
// check is what enforces the lifetime.
bool Auth::hasValidCookie(const Request& r) const {
  std::string value;
  if (!RE2::PartialMatch(r.header.get("cookie"), cookiePattern(), &value)) return false;
  auto dot = value.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == value.size()) return false;
  std::string_view expiry(value.data(), dot);
  std::string_view sig(value.data() + dot + 1, value.size() - dot - 1);
  sig = sig.substr(0, sig.find('.'));
  int64_t until = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), until);
  if (ec != std::errc() || end != expiry.data() + expiry.size() || until < millis(now())) return false;
  // Signs the expiry text as received, so changing even one digit to extend the cookie breaks the
  // match.
  return constantEq(sign(expiry), sig);
}

std::string Auth::Mint(std::chrono::seconds lifetime) {
  unsigned char raw[16];
  // 16 random bytes make a key of 32 hex digits. On failure nothing is stored and callers must
  // treat the empty result as an error.
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  auto t = now();
  std::lock_guard lk(mu);
  // Clearing ended keys at each mint and each use keeps unused ones from piling up in the map.
  sweep(t);
  oneShot[key] = t + lifetime;
  return key;
}

bool Auth::consume(const std::string& key) {
  auto t = now();
  std::lock_guard lk(mu);
  sweep(t);
  auto it = oneShot.find(key);
  if (it == oneShot.end()) return false;
  bool ok = it->second > t;
  // Found and erased under one lock, so of two requests that bring the same key at once only one
  // succeeds.
  oneShot.erase(it);
  return ok;
}

void Auth::sweep(Clock::time_point t) {
  // A key whose end equals the present moment is already dead, in line with the strict comparison
  // in consume.
  std::erase_if(oneShot, [&](const auto& kv) { return kv.second <= t; });
}

// Called before a credential is compared, so during a lockout even a correct one is refused, and
// the refused attempts add no strikes.
bool Auth::throttle(ResponseWriter& w, const std::string& ip) {
  auto t = now();
  Clock::time_point until;
  {
    std::lock_guard lk(mu);
    auto it = strikes.find(ip);
    if (it == strikes.end()) return false;
    until = it->second.until;
  }
  if (t >= until) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - t).count();
  // Rounded up, so a client that waits as told does not come back early: 4001 ms is announced as 5
  // seconds.
  long long secs = (left + 999) / 1000;
  w.header().set("retry-after", std::to_string(secs));
  w.header().set("content-type", "text/plain");
  w.write_header(429);
  w.write(fmt::format("too many attempts \u2014 wait {}s", secs));
  return true;
}

void Auth::strike(const std::string& ip) {
  auto t = now();
  std::lock_guard lk(mu);
  // An address already on record needs no room, so it triggers no clearing. Records below five
  // strikes have no lockout and are dropped along with those whose lockout has ended.
  if (strikes.size() >= kMaxStrikes && !strikes.contains(ip))
    std::erase_if(strikes, [&](const auto& kv) { return kv.second.until <= t; });
  auto& s = strikes[ip];
  ++s.count;
  if (s.count >= 5) {
    // The first four failures cost nothing. The fifth locks for 5 seconds, then 10, 20, 40, 80 and
    // 160; from the eleventh on the step stays at 6, and 5 * 64 = 320 is cut to 300. The count
    // outlives the lockout, so the next failure after it locks for longer, until clear() or the
    // clearing above removes the record.
    int step = std::min(s.count - 5, 6);
    s.until = t + std::min(std::chrono::seconds(300), std::chrono::seconds(5) * (1 << step));
  }
}

void Auth::clear(const std::string& ip) {
  std::lock_guard lk(mu);
  strikes.erase(ip);
}

void Auth::page(ResponseWriter& w, int status, const std::string& next, const std::string& message,
                bool isError) const {
  w.header().set("content-type", "text/html; charset=utf-8");
  w.header().set("cache-control", "no-store");
  // The address may hold a key; nothing this page leads to may learn it.
  w.header().set("referrer-policy", "no-referrer");
  w.write_header(status);
  std::string body = kPageHead;
  body += "<input type=\"hidden\" name=\"next\" value=\"" + esc(next) + "\">\n";
  body += "<button type=\"submit\">unlock</button>\n";
  body += std::string("<p class=\"") + (isError ? "error" : "note") + "\">" + esc(message) + "</p>\n";
  body += "</form>\n</body></html>\n";
  w.write(body);
}

// Ways in are tried from the strictest setting down: the loopback rule when the gate is off, then
// the Access assertion, then header token, cookie and "k" link. False means the request may go on
// to its service.
bool Auth::Check(ResponseWriter& w, Request& r, const std::string& ip) {
  if (!enabled_) {
    // With no credential at all, anything that reaches the port gets a shell:
    // only this machine may reach it, and only under a loopback name, so that
    // a page of another site cannot rebind its name to 127.0.0.1 and get in.
    if (!isLoopbackAddr(hostOf(r.remote_addr)) || !isLoopbackHost(r.host)) {
      text(w, 403, "forbidden");
      return true;
    }
    return false;
  }
  // The assertion comes on top of the token and does not replace it: passing here only moves on to
  // the checks below, and suffices alone just when no token is set.
  if (!cfg.AccessTeam.empty() && !cfg.AccessAud.empty()) {
    std::string assertion = r.header.get("cf-access-jwt-assertion");
    if (assertion.empty() || !verifyAccess(assertion)) {
      text(w, 403, "Cloudflare Access required");
      return true;
    }
  }
  if (cfg.Token.empty()) return false;
  if (ByToken(r)) return false;
  if (hasValidCookie(r)) return false;

  if (std::string k = r.query.get("k"); !k.empty()) {
    if (throttle(w, ip)) return true;
    int lifetime = 0;
    // The one-shot key is tried first and is spent by this. Either credential ends in a cookie,
    // and only its lifetime tells them apart.
    if (consume(k)) lifetime = kKeyCookieSeconds;
    else if (constantEq(k, cfg.Token)) lifetime = kTokenCookieSeconds;
    if (lifetime) {
      clear(ip);
      std::string target = localTarget(r.raw_path);
      // The redirect drops "k", so the browser's address no longer holds the credential and a
      // reload does not present a spent key. The new cookie lets the next request in.
      if (std::string q = queryWithoutKey(r.raw_query); !q.empty()) target += "?" + q;
      w.header().set("location", target);
      w.header().set("set-cookie", cookieFor(lifetime, r));
      w.header().set("referrer-policy", "no-referrer");
      w.write_header(303);
      return true;
    }
    strike(ip);
    // Only the path is passed on as next; the query still holds the refused key.
    page(w, 401, r.raw_path, std::string(kRejected), true);
    return true;
  }
  // A client that accepts HTML gets the form, with its full address kept for after the login;
  // others get a short plain answer.
  if (r.header.get("accept").find("text/html") != std::string::npos) {
    page(w, 401, r.raw_query.empty() ? r.raw_path : r.raw_path + "?" + r.raw_query, "", false);
    return true;
  }
  w.header().set("content-type", "text/plain");
  w.write_header(401);
  w.write("unauthorized");
  return true;
}

bool Auth::Login(ResponseWriter& w, Request& r, const std::string& ip) {
  if (r.method != "POST" || r.path != "/login" || cfg.Token.empty()) return false;
  if (throttle(w, ip)) return true;
  std::string token, next;
  bool haveToken = false, haveNext = false;
  std::string type = to_lower(r.header.get("content-type"));
  // Parameters are cut off, so "application/x-www-form-urlencoded; charset=utf-8" still counts as
  // a form. With any other type the token stays empty, which is refused and counted as a strike.
  type = std::string(trim(type.substr(0, type.find(';'))));
  if (type == "application/x-www-form-urlencoded")
    for (auto& [k, v] : parsePairs(r.body)) {
      // The first value of each field wins and repeats are ignored.
      if (k == "token" && !haveToken) token = std::move(v), haveToken = true;
      else if (k == "next" && !haveNext) next = std::move(v), haveNext = true;
    }
  if (next.empty()) next = "/";
  if (constantEq(token, cfg.Token)) {
    clear(ip);
    w.header().set("location", localTarget(next));
    w.header().set("set-cookie", cookieFor(kTokenCookieSeconds, r));
    w.header().set("referrer-policy", "no-referrer");
    w.write_header(303);
    return true;
  }
  strike(ip);
  // next goes back into the form, so a mistyped token does not lose the page the visitor wanted.
  page(w, 401, next, std::string(kRejected), true);
  return true;
}

bool Auth::Logout(ResponseWriter& w, Request& r) {
  if (r.method != "POST" || r.path != "/logout" || cfg.Token.empty()) return false;
  // A browser replaces a cookie only when name and path agree, so both must stay the same as in
  // cookieFor; Max-Age=0 then removes it at once.
  std::string c = "varlith_auth=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  if (overHTTPS(r)) c += "; Secure";
  w.header().set("set-cookie", c);
  page(w, 200, "/", "Signed out in this browser.", false);
  return true;
}

// The claims are checked before the signature because that needs no network: an expired assertion
// or one for another audience causes no key fetch. The claims alone only ever refuse.
bool Auth::verifyAccess(const std::string& assertion) {
  auto t = splitJWT(assertion);
  if (!t || !unexpired(t->claims, now())) return false;
  auto aud = t->claims.find("aud");
  if (aud == t->claims.end()) return false;
  bool ours = false;
  // A JWT may give its audience as one text or as a list; in a list, one matching entry is enough.
  if (aud->is_string()) ours = aud->get<std::string>() == cfg.AccessAud;
  else if (aud->is_array())
    ours = std::any_of(aud->begin(), aud->end(),
                       [&](const auto& v) { return v.is_string() && v.template get<std::string>() == cfg.AccessAud; });
  if (!ours) return false;
  std::string url = cfg.AccessCerts.empty()
                        ? "https://" + cfg.AccessTeam + ".cloudflareaccess.com/cdn-cgi/access/certs"
                        : cfg.AccessCerts;
  return signedByAny(jwks.get(url, now()), t->signedPart, t->signature);
}

std::string Auth::issuer() const {
  // The environment variable wins even when the machine is signed out.
  if (const char* v = std::getenv("VARLITH_ISSUER"); v && *v) return v;
  if (cfg.Subject().empty()) return "";
  return cfg.Issuer();
}

// Everything that can be decided without the keys. The result is not yet proof: IsControlPlane and
// mintWith still have to check the signature.
std::optional<std::pair<std::string, std::string>> Auth::controlToken(const std::string& authorization) {
  std::string iss = issuer();
  if (iss.empty()) return std::nullopt;
  std::string token;
  if (!RE2::FullMatch(authorization, bearerPattern(), &token)) return std::nullopt;
  auto t = splitJWT(token);
  if (!t || !unexpired(t->claims, now())) return std::nullopt;
  auto gotIss = textClaim(t->claims, "iss");
  auto azp = textClaim(t->claims, "azp");
  if (!gotIss || !azp || *gotIss != iss) return std::nullopt;
  if (*azp != envOr("VARLITH_CONTROL_CLIENT", "kelm-control")) return std::nullopt;
  // The key address is built from the issuer this machine expects, not from anything that only the
  // token says.
  return std::make_pair(std::move(token), iss + "/protocol/openid-connect/certs");
}

bool Auth::IsControlPlane(const std::string& authorization) {
  auto c = controlToken(authorization);
  if (!c) return false;
  auto t = splitJWT(c->first);
  // May block while the keys are fetched, up to the default wait of get; ServeMint uses fetch to
  // avoid that.
  return t && signedByAny(controlKeys().get(c->second, now()), t->signedPart, t->signature);
}

void Auth::mintWith(ResponseWriter& w, const std::string& token, const std::vector<jwk>& keys,
                    const std::string& body) {
  auto t = splitJWT(token);
  // The signature comes first, so the later answers about size and owner reach only a caller that
  // has proved itself.
  if (!t || !signedByAny(keys, t->signedPart, t->signature)) {
    writeJSON(w, 403, Json{{"error", "not the control plane"}});
    return;
  }
  if (body.size() > 4096) {
    writeJSON(w, 413, Json{{"error", "request too large"}});
    return;
  }
  std::string owner;
  if (auto j = nlohmann::json::parse(body, nullptr, false); j.is_object())
    if (auto o = textClaim(j, "owner")) owner = *o;
  std::string subject = cfg.Subject();
  // Without a signed-in subject nothing is minted; otherwise a body without an owner would match
  // it, both being empty.
  if (subject.empty() || subject != owner) {
    writeJSON(w, 403, Json{{"error", "not this owner"}});
    return;
  }
  if (enabled_) {
    std::string key = Mint(std::chrono::seconds(60));
    if (key.empty()) {
      writeJSON(w, 500, Json{{"error", "no random source"}});
      return;
    }
    writeJSON(w, 200, Json{{"key", key}, {"expiresIn", 60}, {"owner", subject}}, {{"cache-control", "no-store"}});
    return;
  }
  // With the gate off there is no login for a key to open, so the answer carries a null key and
  // says that the gate is open.
  writeJSON(w, 200, Json{{"key", nullptr}, {"open", true}, {"owner", subject}}, {{"cache-control", "no-store"}});
}

void Auth::routes(httpd::Table& t) {
  auto mint = httpd::exact("gate", "POST", "/api/mint", KELM_HANDLER(Auth::ServeMint));
  mint.open = true;
  t.add(std::move(mint));
}

void Auth::ServeMint(ResponseWriter& w, Request& r) {
  auto c = controlToken(r.header.get("authorization"));
  if (!c) {
    writeJSON(w, 403, Json{{"error", "not the control plane"}});
    return;
  }
  // The keys may have to be fetched from a slow identity service: the
  // request waits for them holding no thread, for a while of its own.
  std::weak_ptr<Auth> self = weak_from_this();
  // A later answer is possible only when a shared_ptr owns this object, since the callback may run
  // after the gate is gone and must be able to notice that. Otherwise the code below waits for the
  // keys on the calling thread.
  auto later = self.expired() ? nullptr : w.later(kKeyWait, [](ResponseWriter& lw) {
    writeJSON(lw, 403, Json{{"error", "not the control plane"}});
  });
  if (!later) {
    mintWith(w, c->first, controlKeys().get(c->second, now()), r.body);
    return;
  }
  // Token and body are copied into the callback because it can run on the fetch thread after this
  // function has returned. If the fetch fails, it gets no keys and mintWith answers 403.
  controlKeys().fetch(c->second, now(), [self, later, token = c->first, body = r.body](std::vector<jwk> keys) {
    later->answer([&](ResponseWriter& lw) {
      if (auto a = self.lock()) a->mintWith(lw, token, keys, body);
      else writeJSON(lw, 403, Json{{"error", "not the control plane"}});
    });
  });
}

}  // namespace kelm::gate
