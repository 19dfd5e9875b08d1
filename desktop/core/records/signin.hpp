#pragma once
// The identity service's device sign-in answers (RFC 8628) and token answers
// (device-code and refresh grants).

#include <cstdint>
#include <string>

#include "desktop/core/json/record.hpp"

namespace varlith::core::signin {

struct DeviceStart {
  std::string device_code, user_code, verification_uri, verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;  // 0: the service asks for no pace
};

// A granted and a refused answer alike: every field has a default.
struct TokenResponse {
  std::string access_token, refresh_token;
  std::int64_t expires_in = 0;
  std::string error;  // "authorization_pending", "slow_down", ...
};

}  // namespace varlith::core::signin

namespace varlith::core::json {

template <>
struct Decl<signin::DeviceStart> {
  using D = signin::DeviceStart;
  static constexpr std::string_view name = "DeviceStart";
  static constexpr auto fields =
      std::tuple{field("device_code", &D::device_code, required), field("user_code", &D::user_code, required),
                 field("verification_uri", &D::verification_uri, required),
                 field("verification_uri_complete", &D::verification_uri_complete),
                 field("expires_in", &D::expires_in, required), field("interval", &D::interval)};
};
template <>
struct Decl<signin::TokenResponse> {
  using T = signin::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields =
      std::tuple{field("access_token", &T::access_token), field("refresh_token", &T::refresh_token),
                 field("expires_in", &T::expires_in), field("error", &T::error)};
};

}  // namespace varlith::core::json
