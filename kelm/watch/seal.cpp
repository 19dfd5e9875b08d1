// Sealing for one device: P-256 ECDH between a fresh ephemeral key and the
// device's key, HKDF-SHA256 (empty salt; info = label, ephemeral point,
// device point) for a 32-byte key, AES-256-GCM with the version byte and the
// ephemeral point as additional data.
#include "kelm/watch/seal.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "kelm/base/format.hpp"

namespace kelm::watch {
namespace {

// Turns the text of a device's public key into a checked key, and seals plaintext for it.
// ParsePublicKey decodes the text, checks the point and builds the OpenSSL key; Seal makes a fresh
// ephemeral key and nonce and hands them to sealWith, which agrees on a secret, derives the cipher
// key and encrypts. The result is unpadded base64url text over the version byte, ephemeral point,
// nonce, ciphertext and tag, in that order. Every step reports failure through its result, and the
// fetched HKDF object is kept between calls.
constexpr unsigned char kVersion = 1;
// An uncompressed point is the byte 0x04 and two coordinates of 32 bytes, hence 65. Sealing adds 1
// + 65 + 12 + 16 = 94 bytes to the plaintext before the text encoding.
constexpr std::size_t kPoint = 65, kNonce = 12, kTag = 16;
// The DER head of an EC P-256 SubjectPublicKeyInfo (RFC 5480) before its point.
constexpr unsigned char kSpkiPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                           0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                           0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// The release function is part of the type, so the smart pointers below stay as small as a plain
// pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;

// Gives 0 to 63, or -1 for anything else. The padding sign is among the rejected, so one in the
// middle of the text is an error.
int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Either alphabet, padding optional; the error names the first bad byte.
Result<std::string> decodeBase64(std::string_view in) {
  // All trailing padding is cut here, and whether its amount was right is checked at the end.
  std::size_t end = in.size();
  while (end > 0 && in[end - 1] == '=') --end;
  std::string out;
  out.reserve(end * 3 / 4);
  unsigned value = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = b64value(in[i]);
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    // Older bits run off the top of the unsigned value, which is harmless because only the lowest
    // bits are still to be read.
    value = (value << 6) | unsigned(v);
    bits += 6;
    // A byte is taken out as soon as eight bits are there. Over four characters the count goes 6,
    // 12, 10, 8 and leaves 0, which yields three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((value >> bits) & 0xff));
    }
  }
  // One character alone holds fewer than 8 bits; padding beyond a group's need is wrong too.
  if (end % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(end));
  // Padding may be absent, but if present it must fill the last group exactly: QQ== passes, while
  // QQ= and QUJD==== are refused.
  if (end != in.size() && (in.size() % 4 != 0 || in.size() - end > 2 || end % 4 == 0))
    return fail("illegal base64 data at input byte " + std::to_string(end));
  return out;
}

std::string encodeBase64URL(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from turning negative and spoiling the higher bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over gives two characters and two bytes give three, with zeros filling the
  // unused low bits.
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63]};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
  }
  return out;
}

// Decoding is the check: OpenSSL refuses coordinates that do not satisfy the curve's equation.
// derive turns its own peer check off and relies on this one.
bool onCurve(std::string_view point) {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) return false;
  Point p(EC_POINT_new(g.get()));
  return p && EC_POINT_oct2point(g.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                                 point.size(), nullptr) == 1;
}

std::shared_ptr<EVP_PKEY> keyOfPoint(std::string_view point) {
  // The parameters take writable pointers and do not copy, so this string and the group name must
  // live until the key is built.
  std::string pt(point);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
                         OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  // Shared ownership, so copies of a PublicKey use one OpenSSL key and the last one frees it.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

Result<std::string> pointOf(EVP_PKEY* key) {
  std::string out(kPoint, '\0');
  std::size_t len = 0;
  // The length check also refuses a compressed point, which would be shorter and break the fixed
  // layout.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                      out.size(), &len) != 1 ||
      len != kPoint)
    return fail("could not read the ephemeral key");
  return out;
}

// The device's point was checked when its key text was parsed; checking it
// again per seal would cost a scalar multiplication each time.
Result<std::string> derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t len = 0;
  // The last call has no buffer and only asks for the secret's size; the second derive call below
  // fills it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return fail("could not agree on a key");
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    return fail("could not agree on a key");
  out.resize(len);
  return out;
}

}  // namespace

// Takes either the bare point of 65 bytes or the 91-byte form with the DER head. Text that is not
// base64 gets the decoder's message; everything else shares one error.
Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = decodeBase64(trim(text));
  if (!raw) return fail(raw.error());
  std::string_view b = *raw;
  if (b.size() == sizeof kSpkiPrefix + kPoint && std::memcmp(b.data(), kSpkiPrefix, sizeof kSpkiPrefix) == 0)
    b.remove_prefix(sizeof kSpkiPrefix);
  // The size is tested first, so reading the first byte is valid. 0x04 marks an uncompressed
  // point.
  if (b.size() != kPoint || b[0] != 0x04 || !onCurve(b)) return fail(std::string(kBadPublicKey));
  PublicKey k{std::string(b), keyOfPoint(b)};
  if (!k.key) return fail(std::string(kBadPublicKey));
  return k;
}

// The receiver must join label, ephemeral point and device point in this same order, or it derives
// a different key.
Result<std::string> sealKey(std::string_view shared, std::string_view ephemeral, std::string_view device) {
  std::string info;
  info.reserve(kSealLabel.size() + ephemeral.size() + device.size());
  info.append(kSealLabel).append(ephemeral).append(device);
  // A copy, because the parameter list wants a writable pointer.
  std::string secret(shared);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                         OSSL_PARAM_construct_end()};
  // No salt parameter: HKDF then uses a hash-length of zeros, the same as an empty salt.
  // Fetched once: a fetch searches the providers, and sealing runs per device and event.
  static const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  std::string key(32, '\0');
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1)
    return fail("could not derive the sealing key");
  return key;
}

// The caller must pass a device with a key and a nonce of at least 12 bytes, since neither is
// checked here. The same inputs give the same text, so a nonce must not be repeated with the same
// ephemeral key and device.
Result<std::string> sealWith(const PublicKey& device, std::string_view plaintext, EVP_PKEY* ephemeral,
                             std::string_view nonce) {
  auto eph = pointOf(ephemeral);
  if (!eph) return fail(eph.error());
  auto shared = derive(ephemeral, device.key.get());
  if (!shared) return fail(shared.error());
  auto key = sealKey(*shared, *eph, device.point);
  if (!key) return fail(key.error());

  std::string out;
  // Sized once for all parts: 100 bytes of plaintext make 194, which become 259 characters of
  // text.
  out.resize(1 + kPoint + kNonce + plaintext.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  std::memcpy(o + 1, eph->data(), kPoint);
  std::memcpy(o + 1 + kPoint, nonce.data(), kNonce);
  unsigned char* ct = o + 1 + kPoint + kNonce;
  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // The order is fixed: the nonce length before the nonce, the additional data before the
  // plaintext, and the tag only after the final step. The call without an output buffer feeds in
  // the version and point, which are authenticated but not encrypted. Its count in n is then
  // overwritten by the plaintext's.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               o + 1 + kPoint) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, o, int(1 + kPoint)) == 1 &&
            EVP_EncryptUpdate(c.get(), ct, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              int(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), ct + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), ct + plaintext.size()) == 1;
  if (!ok) return fail("could not encrypt");
  return encodeBase64URL(out);
}

Result<std::string> Seal(const PublicKey& device, std::string_view plaintext) {
  // A PublicKey that did not come from ParsePublicKey may hold no key.
  if (!device.key) return fail(std::string(kBadPublicKey));
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!raw) return fail("no randomness is available");
  // Takes ownership at once, so each return below frees the key.
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>> eph(raw);
  unsigned char nonce[kNonce];
  if (RAND_priv_bytes(nonce, int(kNonce)) != 1) return fail("no randomness is available");
  return sealWith(device, plaintext, eph.get(), std::string_view(reinterpret_cast<char*>(nonce), kNonce));
}

}  // namespace kelm::watch
