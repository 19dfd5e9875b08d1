/*
 * Signs the machine in through the OAuth device flow, keeps the tokens in auth.json, and renews or
 * removes them. Login polls the token endpoint and hands the answer to save; accessToken later
 * reads that record, and refreshes it when it is close to expiry. The state shared between
 * processes is the file itself: reads take no lock because writes replace it atomically, while a
 * refresh holds the lock from its second read to its write. The lock is not reentrant, so code
 * that holds it must not call accessToken or lock again.
 */
#include "kelm/account/auth.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "kelm/account/control.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"

namespace kelm::account {
namespace {

using namespace std::chrono_literals;

// A release build names the maker's identity service; this one names none.
constexpr std::string_view kIssuer = KELM_DEFAULT_ISSUER;
constexpr std::string_view kScope = "openid email profile offline_access";

// A variable set to the empty string counts as unset, so the callers fall back to their defaults.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

int64_t nowMillis() { return unix_millis(); }

std::string lockPath() { return home::Dir() + "/auth.json.lock"; }

// base64url without padding; false on a character outside the alphabet.
bool base64url(std::string_view in, std::string& out) {
  out.clear();
  // Only the lowest bits of value are read; older ones shift out at the top, which is well defined
  // for unsigned. Example "e30": 30 and 55 give 1975 with 12 bits, and 1975 >> 4 is 123, '{'.
  // Adding 52 leaves 10 bits, whose upper 8 are 125, '}'. Two bits remain, so the input is
  // accepted.
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    value = (value << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((value >> bits) & 0xff));
    }
  }
  // A lone trailing character holds fewer than 8 bits: not a valid encoding.
  return bits < 6;
}

// Takes the text between the first and second dot, or up to the end when there is no second dot.
// Every failure gives an empty object, so claim can search the result without a check.
Json payload(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return Json::object();
  std::string_view part = token.substr(dot + 1);
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  std::string bytes;
  if (!base64url(part, bytes)) return Json::object();
  Json j = Json::parse(bytes, nullptr, false);
  return j.is_object() ? j : Json::object();
}

std::string claim(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string tokenURL() { return Issuer() + "/protocol/openid-connect/token"; }

// Handles both success and error answers, so a field may be absent or null and then keeps its
// default. A field of an unfit type makes get throw, which turns the whole answer into a failure.
Result<TokenResponse> decodeToken(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return fail("not a token answer");
  TokenResponse t;
  try {
    if (j.contains("access_token") && !j["access_token"].is_null()) t.access_token = j["access_token"].get<std::string>();
    if (j.contains("refresh_token") && !j["refresh_token"].is_null())
      t.refresh_token = j["refresh_token"].get<std::string>();
    if (j.contains("expires_in") && !j["expires_in"].is_null()) t.expires_in = j["expires_in"].get<int64_t>();
    if (j.contains("error") && !j["error"].is_null()) t.error = j["error"].get<std::string>();
  } catch (const std::exception&) {
    return fail("not a token answer");
  }
  return t;
}

// A missing or null field keeps its default, and a field of another type fails with its name, as
// in "bad interval".
Result<DeviceStart> decodeDevice(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return fail("the answer is not JSON");
  DeviceStart d;
  auto str = [&](const char* k, std::string& out) {
    if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
    else if (j.contains(k) && !j[k].is_null()) throw std::runtime_error(std::string("bad ") + k);
  };
  // Stricter than decodeToken: a number written with a fraction, such as 5.0, is not an integer to
  // the parser and is refused.
  auto num = [&](const char* k, int64_t& out) {
    if (j.contains(k) && j[k].is_number_integer()) out = j[k].get<int64_t>();
    else if (j.contains(k) && !j[k].is_null()) throw std::runtime_error(std::string("bad ") + k);
  };
  try {
    str("device_code", d.device_code);
    str("user_code", d.user_code);
    str("verification_uri", d.verification_uri);
    str("verification_uri_complete", d.verification_uri_complete);
    num("expires_in", d.expires_in);
    num("interval", d.interval);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return d;
}

// Shared by the local deadline and the server's expired_token answer, so both ends of the wait
// read the same to the user.
const Error& expiredCode() {
  static const Error e("the code expired \xe2\x80\x94 run `kelm login` again");
  return e;
}

}  // namespace

std::string Auth::Picture() const {
  std::string p = pictureClaim(accessToken);
  return p.starts_with("https://") ? p : std::string();
}

std::string Auth::Who() const { return email.empty() ? subject : email; }

Json Auth::to_json() const {
  Json j{{"accessToken", accessToken}, {"refreshToken", refreshToken}, {"expiresAt", expiresAt}, {"subject", subject}};
  if (!email.empty()) j["email"] = email;
  return j;
}

Claims claims(std::string_view token) {
  Json j = payload(token);
  return {claim(j, "sub"), claim(j, "email")};
}

std::string pictureClaim(std::string_view token) { return claim(payload(token), "picture"); }

std::string Issuer() {
  std::string v = env("VARLITH_ISSUER");
  return v.empty() ? std::string(kIssuer) : v;
}

std::string ClientID() {
  std::string v = env("VARLITH_CLIENT_ID");
  return v.empty() ? std::string("kelm-cli") : v;
}

std::string File() { return home::Dir() + "/auth.json"; }

// Missing keys take defaults, but a key of the wrong type makes value() throw and the record count
// as absent. A file holding just {} gives an Auth with expiresAt 0, which is not fresh.
std::optional<Auth> Read() {
  auto text = read_file(File());
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Auth a;
  try {
    a.accessToken = j.value("accessToken", "");
    a.refreshToken = j.value("refreshToken", "");
    a.expiresAt = j.value("expiresAt", int64_t(0));
    a.subject = j.value("subject", "");
    a.email = j.value("email", "");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return a;
}

// The comparison is strict: with expiresAt 1000000 the token is fresh at 939999 and no longer at
// 940000, when exactly 60 s are left.
bool fresh(const Auth& a) { return nowMillis() < a.expiresAt - 60000; }

// Lets go of the lock held here before taking over the other descriptor. The source is set to -1
// so that only one object unlocks and closes it.
AuthLock& AuthLock::operator=(AuthLock&& o) noexcept {
  if (this != &o) {
    this->~AuthLock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

AuthLock::~AuthLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

// Polls with a non-blocking flock, because a blocking one would not notice the context's deadline
// or stop signal. The context is looked at after a failed try, so a free lock is taken even when
// the context has already ended.
Result<AuthLock> lock(const Ctx& ctx) {
  (void)make_dirs(home::Dir(), 0755);
  // Opened anew for every acquisition: two tasks of one process then exclude
  // each other as two processes do.
  int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys(errno, "auth lock"));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return AuthLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // close may change errno, so the code is kept first for the message.
      int e = errno;
      ::close(fd);
      return fail(Error::sys(e, "auth lock"));
    }
    if (ctx.done()) {
      ::close(fd);
      return fail(ctx.stop().stop_requested() ? "context canceled" : "context deadline exceeded");
    }
    std::this_thread::sleep_for(ctx.bound(25ms));
  }
}

Result<> writeFile(const std::string& path, std::string_view bytes) {
  AtomicWrite how;
  // The file holds tokens, so its mode admits the owner alone.
  how.mode = 0600;
  how.temp_name = [] { return ".auth-" + random_hex(3) + ".json"; };
  // Another process may hold the target open on systems where that blocks a
  // rename: retry for about half a second before giving up.
  how.rename_tries = 21;
  auto w = write_file_atomic(path, bytes, how);
  if (!w) return fail(Error::sys(w.error().errnum(), "write " + path));
  return {};
}

// Takes no lock itself; that is up to the caller. expires_in is in seconds and the record in
// milliseconds, so 3600 adds 3600000. An answer without expires_in counts as 0, and the saved
// token is then due for refresh at its next use.
Result<Auth> save(const TokenResponse& t) {
  Claims c = claims(t.access_token);
  Auth a;
  a.accessToken = t.access_token;
  a.refreshToken = t.refresh_token;
  a.expiresAt = nowMillis() + t.expires_in * 1000;
  a.subject = c.sub;
  a.email = c.email;
  (void)make_dirs(home::Dir(), 0755);
  if (auto w = writeFile(File(), a.to_json().dump(2)); !w) return fail(w.error());
  return a;
}

Result<http::Response> postForm(const Ctx& ctx, std::chrono::milliseconds limit, const std::string& url,
                                const std::map<std::string, std::string>& form) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  for (const auto& [k, v] : form) {
    if (!req.body.empty()) req.body += '&';
    req.body += query_escape(k) + "=" + query_escape(v);
  }
  req.timeout = ctx.bound(limit);
  req.stop = ctx.stop();
  req.max_body = 1 << 20;
  // A context that has run out ends here, before anything is sent.
  if (req.timeout.count() <= 0) return fail("context deadline exceeded");
  return http::send(req);
}

// Polling ends with a saved token, a refusal, an unknown error code or the code's expiry. Nothing
// is written to auth.json before the token answer has been decoded.
Result<Auth> Login(const std::function<void(const DeviceStart&)>& show, LoginOptions opts) {
  if (Issuer().empty()) return fail("no identity service is configured: set VARLITH_ISSUER");
  if (!opts.wait) opts.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  auto started = postForm(Ctx(), 15s, Issuer() + "/protocol/openid-connect/auth/device",
                          {{"client_id", ClientID()}, {"scope", std::string(kScope)}});
  if (!started) return fail(Error::wrap("could not start sign-in", started.error()));
  if (started->status != 200) return fail(fmt::format("could not start sign-in: HTTP {}", started->status));
  auto dev = decodeDevice(started->body);
  if (!dev) return fail(Error::wrap("could not start sign-in", dev.error()));
  show(*dev);
  // Measured on the steady clock, so a change of the system time neither shortens nor lengthens
  // the wait. With expires_in 0 the deadline has passed at once and the loop ends without a poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(dev->expires_in);
  // An interval that is missing, zero or negative becomes 1 s, so the loop does not poll without a
  // pause.
  auto interval = std::chrono::seconds(std::max<int64_t>(dev->interval, 1));
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(expiredCode());
    opts.wait(interval);
    auto res = postForm(Ctx(), 15s, tokenURL(),
                        {{"client_id", ClientID()},
                         {"device_code", dev->device_code},
                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    // A poll that got no answer is not final: the code may still be valid, so the loop tries again
    // until the deadline.
    if (!res) continue;
    auto tok = decodeToken(res->body);
    if (res->status == 200) {
      if (!tok) return fail(Error::wrap("sign-in failed", tok.error()));
      // Written without the lock when it cannot be had: the sign-in is the user's intent.
      auto held = lock(Ctx().with_timeout(15s));
      return save(*tok);
    }
    // An answer that cannot be decoded leaves the code empty and is reported below by its HTTP
    // status.
    std::string code = tok ? tok->error : std::string();
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      // The longer interval stays for the rest of the loop: 5 s becomes 10, then 15 after a second
      // slow_down.
      interval += 5s;
      continue;
    }
    if (code == "access_denied") return fail("sign-in was refused");
    if (code == "expired_token") return fail(expiredCode());
    if (code.empty()) return fail(fmt::format("sign-in failed: HTTP {}", res->status));
    return fail(code);
  }
}

std::string accessToken(const Ctx& caller) {
  auto a = Read();
  if (!a) return "";
  if (fresh(*a)) return a->accessToken;
  if (Issuer().empty()) return "";
  // One budget of 15 s covers both the wait for the lock and the request, which itself gets at
  // most 10 s.
  Ctx ctx = caller.with_timeout(15s);
  auto held = lock(ctx);
  if (!held) return "";
  // Another process may have refreshed it while this one waited.
  a = Read();
  if (!a) return "";
  if (fresh(*a)) return a->accessToken;
  auto res = postForm(ctx, 10s, tokenURL(),
                      {{"client_id", ClientID()}, {"grant_type", "refresh_token"}, {"refresh_token", a->refreshToken}});
  if (!res) return "";
  auto tok = decodeToken(res->body);
  if (res->status != 200) {
    // Only this answer ends the sign-in. After other failures the file stays, so a later call can
    // try the refresh again.
    if ((res->status == 400 || res->status == 401) && tok && tok->error == "invalid_grant") {
      // The goodbye gets the old token handed to it. Asking accessToken for one here would wait
      // for the lock this function still holds.
      signedOutGoodbye(*a, "signed out by the server");
      ::unlink(File().c_str());
    }
    return "";
  }
  if (!tok || tok->access_token.empty()) return "";
  // save writes the whole record, so the old refresh token must be carried over or it would be
  // lost.
  if (tok->refresh_token.empty()) tok->refresh_token = a->refreshToken;
  (void)save(*tok);
  // Returned even if saving failed, since the token itself is good for this caller.
  return tok->access_token;
}

bool Logout() {
  auto a = Read();
  if (!a) return false;
  // Must run before the lock is taken below, because accessToken may need that lock for a refresh.
  std::string token = accessToken(Ctx());
  if (!token.empty()) (void)goodbyeWith(Ctx().with_timeout(2s), token, MachineID(), "signed-out", "kelm logout");
  if (!Issuer().empty()) {
    // The call above may have replaced the refresh token or removed the file, so the newest one is
    // read again and the first record is just the fallback.
    auto current = Read();
    std::string refresh = current ? current->refreshToken : a->refreshToken;
    (void)postForm(Ctx(), 10s, Issuer() + "/protocol/openid-connect/logout",
                   {{"client_id", ClientID()}, {"refresh_token", refresh}});
  }
  {
    // Waits for a refresh under way in another process, whose save could otherwise put the file
    // back after the unlink. A process that gets the lock later rereads, finds no record and gives
    // up.
    auto held = lock(Ctx().with_timeout(15s));
    ::unlink(File().c_str());
  }
  return true;
}

void NoteSignedOut() {
  (void)make_dirs(home::Dir(), 0755);
  (void)write_file_atomic(home::Dir() + "/signed-out", rfc3339(std::chrono::system_clock::now()) + "\n", 0644);
}

}  // namespace kelm::account
