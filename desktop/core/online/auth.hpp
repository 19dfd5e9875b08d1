#pragma once
// The sign-in shared with kelm: auth.json in the kelm home (kelm's five keys
// in kelm's order, the keys it does not know kept after them), the lock
// every writer of it takes, a usable access token on demand, the device
// sign-in, sign-out, and the account read from the token's claims. Nothing
// is kept in memory: every call reads the file again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/error.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/records/signin.hpp"

namespace varlith::core {

using signin::DeviceStart;
using signin::TokenResponse;

struct Auth {
  std::string accessToken, refreshToken;
  std::int64_t expiresAt = 0;  // Unix milliseconds
  std::string subject, email;
  json::Object extra;  // keys kelm does not write, in the order read
  bool operator==(const Auth&) const = default;
};

struct TokenClaims {
  std::string sub, email;
};
struct Profile {
  std::string name, email, picture;  // picture: empty or https://
};

inline constexpr std::string_view kAuthTarget = "kelm_core::auth";
inline constexpr auto kAuthLockLimit = std::chrono::seconds(15);

// The variable's value when set, valid UTF-8 and not empty; else the default.
std::string env_or_default(const char* name, std::string_view fallback);
// VARLITH_ISSUER, else the build's identity service; "no identity service is
// configured: set VARLITH_ISSUER" when neither names one.
Result<std::string> issuer_base();
// VARLITH_CLIENT_ID, else "kelm-cli".
std::string oauth_client_id();
// VARLITH_CONTROL, else the build's control plane; "no control plane is
// configured: set VARLITH_CONTROL" when neither names one.
Result<std::string> control_base();

std::filesystem::path auth_path();
// The record, or none when the file is missing, unreadable or malformed.
std::optional<Auth> load_auth();
// The record of a file's text by auth.json's rules.
std::optional<Auth> parse_auth(std::string_view text);
// auth.json's text: two-space JSON, email left out when empty.
std::string auth_file_text(const Auth& a);
// Writes the answer as the record (claims from its access token, expiry from
// now); the caller holds the lock.
Result<Auth> save_auth(const TokenResponse& answer, const json::Object& extra = {});
void remove_auth_file();

// An exclusive flock on auth.json.lock, released (unlock, close) when dropped.
class AuthLock {
 public:
  AuthLock() = default;
  explicit AuthLock(int fd) : fd_(fd) {}
  AuthLock(AuthLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  AuthLock& operator=(AuthLock&& o) noexcept;
  AuthLock(const AuthLock&) = delete;
  AuthLock& operator=(const AuthLock&) = delete;
  ~AuthLock() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
// Tries every 25 ms on the runtime's timer; "auth.json is locked" past the limit.
Task<Result<AuthLock>> lock_auth_file(std::chrono::milliseconds limit);

// An access token to send as a bearer, refreshed under the lock when within
// 60 s of expiry; none when signed out or when no refresh could be had.
Task<std::optional<std::string>> fresh_access_token();
Task<Result<DeviceStart>> start_device_sign_in();
// Polls the token endpoint by the start's pace until the service grants or
// refuses; the granted tokens are stored (under the lock when it can be had).
Task<Result<Auth>> poll_device_sign_in(DeviceStart start);
// Runs `kelm logout`, then removes what is left of auth.json under the lock,
// and forgets every other machine's cookie of this process.
Task<void> sign_out();
// The same as a job with a value, for run_blocking and spawn_job.
Task<bool> sign_out_job();

// The claims part of a token (the text between its first two dots), or none.
std::optional<std::string> token_claims_part(std::string_view token);
// The claims of the bytes of a claims part.
Result<TokenClaims> token_claims(std::string_view claims_part);
Profile token_profile(const Auth& a);

}  // namespace varlith::core
