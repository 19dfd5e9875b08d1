#pragma once
// Sign-in to the identity service with the device flow, the tokens it gives in
// auth.json (shared with the desktop under auth.json.lock), their refresh, and
// sign-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/mux/ctx.hpp"

namespace kelm::account {

// A caller's bound on an outside call: a deadline and a stop signal.
using Ctx = mux::Ctx;

// The content of auth.json.
struct Auth {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresAt = 0;  // Unix milliseconds
  std::string subject;
  std::string email;
  // The token's picture claim when it is an https address, else empty.
  std::string Picture() const;
  // The account as shown to the user: the email, else the subject.
  std::string Who() const;
  Json to_json() const;
};

// The claims read from a token's payload without checking its signature;
// empty on any failure.
struct Claims {
  std::string sub;
  std::string email;
};
Claims claims(std::string_view token);
std::string pictureClaim(std::string_view token);

// The device authorization answer, shown to the user once.
struct DeviceStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string error;
};

// VARLITH_ISSUER, else the build's identity service (empty when the build names none).
std::string Issuer();
// VARLITH_CLIENT_ID, else "kelm-cli".
std::string ClientID();
// <home>/auth.json.
std::string File();
// The record in auth.json; none when missing, unreadable or not valid. No lock.
std::optional<Auth> Read();

struct LoginOptions {
  // How a poll waits its interval; tests count instead of sleeping.
  std::function<void(std::chrono::seconds)> wait;
};
// The device-code sign-in. show gets the code once, before polling begins.
Result<Auth> Login(const std::function<void(const DeviceStart&)>& show, LoginOptions opts = {});
// False when there was no auth.json; true once it is gone.
bool Logout();
// A usable access token, refreshed when it has 60 s or less left; empty when
// signed out or when no refresh was possible.
std::string accessToken(const Ctx& ctx);
// The token has more than 60 s left.
bool fresh(const Auth& a);
// Builds and writes the record from a token answer.
Result<Auth> save(const TokenResponse& t);
// Atomic owner-only write through a ".auth-*.json" sibling.
Result<> writeFile(const std::string& path, std::string_view bytes);
// A form POST with its keys in sorted order.
Result<http::Response> postForm(const Ctx& ctx, std::chrono::milliseconds limit, const std::string& url,
                                const std::map<std::string, std::string>& form);

// The exclusive lock on auth.json.lock, released when the object goes.
class AuthLock {
 public:
  AuthLock() = default;
  explicit AuthLock(int fd) : fd_(fd) {}
  AuthLock(AuthLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  AuthLock& operator=(AuthLock&& o) noexcept;
  ~AuthLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
// Takes the lock, waiting 25 ms between tries, until the context ends.
Result<AuthLock> lock(const Ctx& ctx);

// The signed-out note: written when the control plane took the machine off.
void NoteSignedOut();

}  // namespace kelm::account
