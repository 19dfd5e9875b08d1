/*
 * Keeps the sign-in record in auth.json and obtains, renews and drops the tokens in it. The device
 * flow asks the identity service for a code and polls until a grant arrives, which is written to
 * the file; later calls for an access token read that file and renew a token close to expiry
 * through the refresh grant. The file is the state shared between processes, so a renewal holds a
 * lock file from its second read until the new record is stored. Writes go to a temporary file
 * renamed over the record, which lets readers do without the lock.
 */
#include "desktop/core/online/auth.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/process.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBuildIssuer = KELM_DEFAULT_ISSUER;
constexpr std::string_view kBuildControl = KELM_DEFAULT_CONTROL;
// A token this close to expiry counts as expired, so one handed out from the file has over a
// minute left. With expiresAt at 1000000, renewal begins when the clock reads 940000.
constexpr std::int64_t kMarginMs = 60000;

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// The lock has a file of its own because save_auth replaces auth.json by rename: a flock on
// auth.json itself would stay with the replaced file, and the next process would lock a different
// one.
fs::path lock_path() { return varlith_home() / "auth.json.lock"; }

Error sys_error(std::string_view what, int e) { return Error{fmt::format("{}: {}", what, std::strerror(e)), {}, {}}; }

Result<void> make_home() {
  std::error_code ec;
  fs::create_directories(varlith_home(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", varlith_home().string(), ec.message()));
  return {};
}

// Takes the unpadded URL alphabet, so '=' fails and callers strip it first. "TQ" gives 19 and 16,
// hence v = 1232 with 12 bits; shifting out the low 4 leaves 77, the byte 'M'.
std::optional<std::string> base64url_decode(std::string_view in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-') d = 62;
    else if (c == '_') d = 63;
    else return std::nullopt;
    // v is never cleared: old bits fall off the top of the unsigned value, and the mask below
    // takes just the current byte.
    v = (v << 6) | unsigned(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((v >> bits) & 0xFF));
    }
  }
  // A lone sixth bit group cannot end a byte string.
  if (bits >= 6) return std::nullopt;
  return out;
}

// Reads an object whose string members named by `keys` land in `outs`;
// other keys are skipped; a repeated known key fails.
template <std::size_t N>
Result<void> read_text_members(std::string_view body, const std::array<std::string_view, N>& keys,
                               std::array<std::string*, N> outs) {
  // Members are stored as they are met, so a failure further on can leave some of the outs filled.
  json::Reader r(body);
  if (r.peek_ws() != '{') return fail("not an object");
  std::array<bool, N> seen{};
  auto st = r.read_map([&](std::string_view key) -> json::Status {
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) {
        if (seen[i]) return json::fail(json::detail::duplicate_field(keys[i]));
        seen[i] = true;
        return json::read_text(r, *outs[i]);
      }
    return r.skip_value();
  });
  if (!st) return fail(st.error().text());
  // peek_ws gives -1 at the end of the text; anything but white space after the object fails.
  if (r.peek_ws() != -1) return fail("trailing characters");
  return {};
}

// The parameters are values, so they live in the coroutine's frame across the request and do not
// depend on the caller's temporaries.
Task<Result<HttpResponse>> post_form(std::string url, Query form) {
  auto u = parse_url(url);
  if (!u) co_return fail("relative URL without a base");
  HttpRequest rq;
  rq.method = "POST";
  rq.url = *u;
  rq.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  rq.body = form_encode(form);
  co_return co_await http_send(std::move(rq));
}

std::string token_url(const std::string& issuer) { return issuer + "/protocol/openid-connect/token"; }

}  // namespace

std::string env_or_default(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v && valid_utf8(v)) return v;
  return std::string(fallback);
}

Result<std::string> issuer_base() {
  auto v = env_or_default("VARLITH_ISSUER", kBuildIssuer);
  // An empty variable falls back to the build's address, so this is reached only when the build
  // names none either.
  if (v.empty()) return fail("no identity service is configured: set VARLITH_ISSUER");
  return v;
}
std::string oauth_client_id() { return env_or_default("VARLITH_CLIENT_ID", "kelm-cli"); }
Result<std::string> control_base() {
  auto v = env_or_default("VARLITH_CONTROL", kBuildControl);
  if (v.empty()) return fail("no control plane is configured: set VARLITH_CONTROL");
  return v;
}

fs::path auth_path() { return varlith_home() / "auth.json"; }

std::optional<Auth> parse_auth(std::string_view text) {
  json::Reader r(text);
  if (r.peek_ws() != '{') return std::nullopt;
  Auth a;
  unsigned seen = 0;
  auto once = [&](unsigned bit, std::string_view key) -> json::Status {
    if (seen & bit) return json::fail(json::detail::duplicate_field(key));
    seen |= bit;
    return {};
  };
  auto st = r.read_map([&](std::string_view key_view) -> json::Status {
    // An owned copy, since an unknown key is moved into extra and outlives this callback.
    std::string key(key_view);
    if (key == "accessToken") {
      if (auto s = once(1, key); !s) return s;
      return json::read_text(r, a.accessToken);
    }
    if (key == "refreshToken") {
      if (auto s = once(2, key); !s) return s;
      return json::read_text(r, a.refreshToken);
    }
    if (key == "expiresAt") {
      if (auto s = once(4, key); !s) return s;
      return json::read_integer(r, a.expiresAt, "i64");
    }
    if (key == "subject") {
      if (auto s = once(8, key); !s) return s;
      return json::read_text(r, a.subject);
    }
    if (key == "email") {
      if (auto s = once(16, key); !s) return s;
      return json::read_text(r, a.email);
    }
    // Unknown keys follow the same rule as known ones: a repeat spoils the whole record. The rest
    // are kept in reading order so that a renewal can write them back.
    for (auto& [k, v] : a.extra)
      if (k == key) return json::fail(json::detail::duplicate_field(key));
    json::Value v;
    if (auto s = json::read_value(r, v); !s) return s;
    a.extra.emplace_back(std::move(key), std::move(v));
    return {};
  });
  // Bits 1, 2 and 4 stand for the access token, the refresh token and the expiry, which must all
  // be there: without refreshToken, seen & 7 is 5 and there is no record. The subject and email
  // bits are not required.
  if (!st || r.peek_ws() != -1 || (seen & 7) != 7) return std::nullopt;
  return a;
}

std::optional<Auth> load_auth() {
  auto text = read_file_limited(auth_path(), std::size_t(1) << 20).text;
  if (!text) return std::nullopt;
  return parse_auth(*text);
}

std::string auth_file_text(const Auth& a) {
  return state::pretty([&](state::JsonWriter& w) {
    w.begin_object();
    w.key("accessToken");
    w.string(a.accessToken);
    w.key("refreshToken");
    w.string(a.refreshToken);
    w.key("expiresAt");
    w.i64(a.expiresAt);
    w.key("subject");
    w.string(a.subject);
    // Leaving the key out loses nothing, as parse_auth reads a missing email as an empty one.
    if (!a.email.empty()) {
      w.key("email");
      w.string(a.email);
    }
    for (auto& [k, v] : a.extra) {
      w.key(k);
      w.value(v);
    }
    w.end_object();
  });
}

// The record is built anew from the answer, and of the old one only what the caller passes as
// extra survives; a renewal must hand over the extras it read.
Result<Auth> save_auth(const TokenResponse& answer, const json::Object& extra) {
  Auth a;
  a.accessToken = answer.access_token;
  a.refreshToken = answer.refresh_token;
  // Claims are taken when they can be had: a token that does not decode leaves subject and email
  // empty and is stored all the same.
  if (auto part = token_claims_part(answer.access_token))
    if (auto c = token_claims(*part)) {
      a.subject = c->sub;
      a.email = c->email;
    }
  // expires_in is in seconds and the record in milliseconds: 300 becomes now plus 300000.
  a.expiresAt = unix_ms_now() + answer.expires_in * 1000;
  a.extra = extra;
  if (auto h = make_home(); !h) return fail(h.error());
  const fs::path target = auth_path();
  if (!target.has_parent_path()) return fail("no parent");
  // Two jobs of one process may store at once (the poll stores without the
  // lock when it cannot have it), so each write has a file of its own.
  const fs::path tmp = target.parent_path() / unique_temp_name("auth-desktop", ".json");
  const std::string text = auth_file_text(a);
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the tokens owner-only from the
  // moment the file is created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_error("cannot write auth.json", errno));
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was done; an interrupted
  // call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(sys_error("cannot write auth.json", e));
    }
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("cannot write auth.json", e));
  }
  for (int attempt = 0;; ++attempt) {
    // The text was flushed to disk above, so the rename puts a complete file in place in one step:
    // a reader sees either the old record or the new one.
    if (::rename(tmp.c_str(), target.c_str()) == 0) break;
    int e = errno;
    // Attempts run from 0 to 20, which makes 21 tries with 20 pauses of 25 ms, about half a
    // second, before the temporary file is given up.
    if (attempt == 20) {
      ::unlink(tmp.c_str());
      return fail(sys_error("cannot replace auth.json", e));
    }
    std::this_thread::sleep_for(25ms);
  }
  return a;
}

void remove_auth_file() {
  std::error_code ec;
  fs::remove(auth_path(), ec);
}

AuthLock& AuthLock::operator=(AuthLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is let go before the other is taken over, or its descriptor would leak.
    // The self check keeps an object from releasing its own lock.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void AuthLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second release do nothing, so callers may release early and leave the destructor to
  // run later.
  fd_ = -1;
}

Task<Result<AuthLock>> lock_auth_file(std::chrono::milliseconds limit) {
  if (auto h = make_home(); !h) co_return fail(h.error());
  // Owner-only as kelm makes it: a lock file others may open is a lock any
  // local user can hold.
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) co_return fail(sys_error("cannot open auth.json.lock", errno));
  // Owns the descriptor from here on, so the error returns below close it too.
  AuthLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tried without blocking, so the wait is spent on the timer and not inside flock, which would
    // hold up the thread. The attempt comes before the deadline check: a limit of zero still gets
    // one try.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return lock;
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) co_return fail(sys_error("cannot lock auth.json", e));
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("auth.json is locked");
    co_await sleep_ms(25ms);
  }
}

Task<std::optional<std::string>> fresh_access_token() {
  // The common case ends without the lock, as a rename never shows a half-written record.
  auto a = load_auth();
  if (!a) co_return std::nullopt;
  if (unix_ms_now() < a->expiresAt - kMarginMs) co_return a->accessToken;
  auto lock = co_await lock_auth_file(kAuthLockLimit);
  if (!lock) co_return std::nullopt;
  // Another process may have refreshed or removed it while this one waited.
  a = load_auth();
  if (!a) co_return std::nullopt;
  if (unix_ms_now() < a->expiresAt - kMarginMs) co_return a->accessToken;
  auto issuer = issuer_base();
  if (!issuer) co_return std::nullopt;
  // g++ 12 cannot take a braced list inside a coroutine's co_await.
  Query form;
  form.emplace_back("client_id", oauth_client_id());
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", a->refreshToken);
  auto r = co_await post_form(token_url(*issuer), form);
  if (!r || r->body_error) co_return std::nullopt;
  auto answer = answers::parse_token_response(r->body);
  if (!answer) co_return std::nullopt;
  if (r->status == 200) {
    if (answer->access_token.empty()) co_return std::nullopt;
    // The service may answer without a new refresh token; the old one then stays in use, since an
    // empty one would make the next renewal fail.
    if (answer->refresh_token.empty()) answer->refresh_token = a->refreshToken;
    if (auto saved = save_auth(*answer, a->extra); !saved)
      // The service may have retired the old refresh token already, so the
      // next refresh may fail: worth a line.
      log_line(Level::Warn, kAuthTarget, fmt::format("account: {}", saved.error().chain()));
    // Handed out even when storing failed, as the token itself is good. The lock lives in this
    // frame and is released on return, after the new record is written.
    co_return answer->access_token;
  }
  // Only invalid_grant says the refresh token itself is dead. Other failures, such as a 500 or a
  // lost connection, leave the record for a later call to try again.
  if ((r->status == 400 || r->status == 401) && answer->error == "invalid_grant") remove_auth_file();
  co_return std::nullopt;
}

Task<Result<DeviceStart>> start_device_sign_in() {
  auto issuer = issuer_base();
  if (!issuer) co_return fail(issuer.error());
  Query form;
  form.emplace_back("client_id", oauth_client_id());
  // offline_access asks for a refresh token, which fresh_access_token needs to renew without the
  // user.
  form.emplace_back("scope", "openid email profile offline_access");
  auto r = co_await post_form(*issuer + "/protocol/openid-connect/auth/device", form);
  if (!r) co_return fail(error_with_cause("could not start sign-in", r.error()));
  if (r->status < 200 || r->status > 299) co_return fail(fmt::format("could not start sign-in: HTTP {}", r->status));
  if (r->body_error) co_return fail(*r->body_error);
  auto d = answers::parse_device_start(r->body);
  if (!d) co_return fail(error_with_cause("error decoding response body", Error{d.error().text(), {}, {}}));
  co_return *d;
}

Task<Result<Auth>> poll_device_sign_in(DeviceStart start) {
  auto issuer = issuer_base();
  if (!issuer) co_return fail(issuer.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start.expires_in);
  // A start that gives an interval of 0 is polled once a second, so the loop cannot spin.
  auto interval = std::chrono::seconds(start.interval == 0 ? 1 : start.interval);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("the code expired");
    // The wait comes before the request, the first one included, so a longer interval set below
    // takes effect from the next round.
    co_await sleep_ms(interval);
    Query form;
    form.emplace_back("client_id", oauth_client_id());
    form.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    form.emplace_back("device_code", start.device_code);
    auto r = co_await post_form(token_url(*issuer), form);
    // A failed transfer does not end the sign-in; polling goes on until the deadline.
    if (!r) continue;
    TokenResponse answer;
    if (!r->body_error)
      if (auto t = answers::parse_token_response(r->body)) answer = std::move(*t);
    if (r->status == 200) {
      // The sign-in is what the user asked for: stored without the lock
      // when the lock cannot be had.
      auto lock = co_await lock_auth_file(kAuthLockLimit);
      // No extras are passed, so a fresh sign-in does not carry over unknown keys from an earlier
      // record.
      auto saved = save_auth(answer);
      if (lock) lock->release();
      co_return saved;
    }
    const std::string& code = answer.error;
    // Without an error code in the body, the status is all there is to report.
    if (code.empty()) co_return fail(fmt::format("sign-in failed: HTTP {}", r->status));
    // The increase stays for the rest of the sign-in: a 5 s interval becomes 10 s, and 15 s after
    // a second slow_down.
    if (code == "slow_down") {
      interval += 5s;
      continue;
    }
    if (code == "authorization_pending") continue;
    if (code == "expired_token") co_return fail("the code expired");
    if (code == "access_denied") co_return fail("sign-in was refused");
    co_return fail(code);
  }
}

Task<void> sign_out() {
  auto path_text = co_await login_shell_path();
  // kelm goes first, while auth.json is still there for it to read. Its outcome is ignored: the
  // steps below run whether it worked, failed or was not found.
  if (auto choice = co_await resolve_kelm(path_text)) {
    Command c = kelm_command(choice->program.path, path_text);
    c.arg("logout");
    c.capture_out = c.capture_err = false;
    (void)co_await run_command(std::move(c), 10s);
  }
  // Other machines' cookies were granted to this account.
  clear_all_remote_target_caches();
  std::error_code ec;
  // Nothing left to remove means no reason to wait for the lock.
  if (!fs::exists(auth_path(), ec) || ec) co_return;
  auto lock = co_await lock_auth_file(kAuthLockLimit);
  remove_auth_file();
  if (lock) lock->release();
}

Task<bool> sign_out_job() {
  co_await sign_out();
  // Says only that the job ended; sign_out reports no failure.
  co_return true;
}

std::optional<std::string> token_claims_part(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(dot + 1);
  // Without a second dot, find gives npos and substr keeps the whole rest, so "a.b" and "a.b.c"
  // both give "b". Padding is stripped next because the decoder refuses it.
  rest = rest.substr(0, rest.find('.'));
  while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
  return base64url_decode(rest);
}

Result<TokenClaims> token_claims(std::string_view claims_part) {
  TokenClaims c;
  // A missing claim leaves its string empty and is no error; a repeated or mistyped one, or text
  // that is not a single object, fails.
  if (auto r = read_text_members<2>(claims_part, {"sub", "email"}, {&c.sub, &c.email}); !r) return fail(r.error());
  return c;
}

Profile token_profile(const Auth& a) {
  Profile p;
  bool ok = false;
  if (auto part = token_claims_part(a.accessToken))
    ok = bool(read_text_members<3>(*part, {"name", "email", "picture"}, {&p.name, &p.email, &p.picture}));
  // The reader may have filled some fields before it failed, so a partial profile is dropped
  // whole.
  if (!ok) p = Profile{};
  // The email stored in the record fills in when the token gives none.
  if (p.email.empty()) p.email = a.email;
  if (!p.picture.starts_with("https://")) p.picture.clear();
  return p;
}

}  // namespace varlith::core
