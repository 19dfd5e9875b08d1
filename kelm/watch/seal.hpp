#pragma once
// Sealing a text for one device: P-256 ECDH between a fresh ephemeral key and
// the device's key, HKDF-SHA256 for a 32-byte key, AES-256-GCM.

#include <memory>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kelm::watch {

// The label at the head of the HKDF info of every sealed text: 22 ASCII bytes
// that name the format and its version. The devices that open sealed texts
// use the same bytes; changing them is a new format.
inline constexpr std::string_view kSealLabel = "varlith-watch-event-v1";
static_assert(kSealLabel.size() == 22);

// The message of a device key that is not an uncompressed P-256 point.
inline constexpr std::string_view kBadPublicKey = "public key must be an uncompressed P-256 point";

// A device's public key: the 65-byte uncompressed point and the key built on it.
struct PublicKey {
  std::string point;
  std::shared_ptr<EVP_PKEY> key;
};

// A key text: base64 (standard or URL-safe, padded or not) of the bare point
// or of its 91-byte DER SubjectPublicKeyInfo; the point must be on the curve.
Result<PublicKey> ParsePublicKey(std::string_view text);
// The sealed text of plaintext for one device: version 1, a fresh ephemeral
// point, a random nonce, and the AES-256-GCM ciphertext with its tag, in
// URL-safe base64 without padding. Fails only without randomness.
Result<std::string> Seal(const PublicKey& device, std::string_view plaintext);
// The 32-byte AES key of a shared secret between the two points.
Result<std::string> sealKey(std::string_view shared, std::string_view ephemeral, std::string_view device);
// Seal with the ephemeral key and nonce given (the random parts of Seal).
Result<std::string> sealWith(const PublicKey& device, std::string_view plaintext, EVP_PKEY* ephemeral,
                             std::string_view nonce);

}  // namespace kelm::watch
