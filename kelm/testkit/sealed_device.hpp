#pragma once
// One of the account's devices as the tests play it: a P-256 key pair made at
// test time, its public key in the forms a control plane lists, and the
// opening of the sealed texts the agent sends it. Written from the format
// alone (not with the agent's sealing code), so the two check each other.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace kelm::testkit {

// The HKDF label a device opens sealed watch events with.
inline constexpr std::string_view kDeviceSealLabel = "varlith-watch-event-v1";

class SealedDevice {
 public:
  explicit SealedDevice(std::string id);
  std::string id;
  // Standard base64 of the 65-byte point, and of the 91-byte DER form.
  std::string publicPoint() const;
  std::string publicDER() const;
  // Standard base64 of the 33-byte compressed point (a form devices must not send).
  std::string publicCompressed() const;
  // The plaintext of a sealed text, or none when it does not open. The
  // raw decoded bytes go to raw when given.
  std::optional<std::string> open(std::string_view sealed, std::string* raw = nullptr) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string point_;
};

// Standard base64 with padding, and URL-safe base64 without.
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64url(std::string_view text);

}  // namespace kelm::testkit
