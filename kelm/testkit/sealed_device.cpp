/*
 * Plays the receiving end of sealed texts: it makes a P-256 key pair, gives out the public half in
 * several encodings and opens what was sealed to it. Opening runs from base64url text through a
 * layout check, ECDH with the sender's ephemeral point and HKDF-SHA256 to AES-256-GCM. The
 * constructor throws when it cannot make a key, while a text that does not open gives nullopt. The
 * uncompressed point is kept in point_ from construction on, and the key derivation needs it byte
 * for byte.
 */
#include "kelm/testkit/sealed_device.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <utility>

namespace kelm::testkit {

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 65 bytes need 88 + 1. The resize to n drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '=' || c == '+' || c == '/') return std::nullopt;  // not URL-safe unpadded
  }
  // A length with remainder 2 needs two '=', remainder 3 needs one. Remainder 1 gives pad 3, which
  // no whole number of bytes encodes, so it is refused.
  std::size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ" becomes "QQ==" and yields n = 3,
  // and taking off pad = 2 leaves the one real byte.
  out.resize(std::size_t(n) - pad);
  return out;
}

SealedDevice::SealedDevice(std::string id_) : id(std::move(id_)) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) throw std::runtime_error("no key pair");
  key_.reset(k, EVP_PKEY_free);
  // Uncompressed form: a byte 4, then 32 bytes of X and 32 of Y. The check for exactly 65 lets the
  // other methods index point_ without checks.
  unsigned char buf[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1 || len != 65)
    throw std::runtime_error("no public point");
  point_.assign(reinterpret_cast<char*>(buf), len);
}

std::string SealedDevice::publicPoint() const { return base64(point_); }

std::string SealedDevice::publicDER() const {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key_.get(), &der);
  std::string out(reinterpret_cast<char*>(der), std::size_t(n > 0 ? n : 0));
  OPENSSL_free(der);
  return base64(out);
}

std::string SealedDevice::publicCompressed() const {
  // The prefix carries the parity of Y, whose last byte is point_[64]: a Y ending in 0x07 gives
  // 0x03, an even one 0x02.
  std::string c(1, char(0x02 | (point_[64] & 1)));
  c += point_.substr(1, 32);
  return base64(c);
}

std::optional<std::string> SealedDevice::open(std::string_view sealed, std::string* raw) const {
  auto bytes = unbase64url(sealed);
  // The layout is a byte 1, the ephemeral point (65, starting with 4), the nonce (12), the
  // ciphertext and the tag (16). The size test comes first, so the indexing and the subtraction
  // for ctLen below stay in range; 94 bytes means an empty ciphertext.
  if (!bytes || bytes->size() < 1 + 65 + 12 + 16 || (*bytes)[0] != 1 || (*bytes)[1] != 4) return std::nullopt;
  if (raw) *raw = *bytes;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  std::string ephemeral = bytes->substr(1, 65);

  // The ephemeral point as a DER public key: the fixed P-256 head, then the point.
  static const unsigned char head[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                       0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  std::string der(reinterpret_cast<const char*>(head), sizeof head);
  der += ephemeral;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY advances the pointer it is given, hence the separate p. It also fails for a point
  // that is not on the curve.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(d2i_PUBKEY(nullptr, &p, long(der.size())), EVP_PKEY_free);
  if (!peer) return std::nullopt;

  unsigned char secret[32];
  std::size_t slen = sizeof secret;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dh(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  if (!dh || EVP_PKEY_derive_init(dh.get()) != 1 || EVP_PKEY_derive_set_peer(dh.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dh.get(), secret, &slen) != 1)
    return std::nullopt;

  // Both public points go into the derivation, ephemeral first. A sealer that used another order,
  // label or device point gets a different AES key, and the tag check fails.
  std::string info(kDeviceSealLabel);
  info += ephemeral;
  info += point_;
  unsigned char aes[32];
  std::size_t alen = sizeof aes;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), secret, int(slen)) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>(info.data()), int(info.size())) !=
          1 ||
      EVP_PKEY_derive(kdf.get(), aes, &alen) != 1)
    return std::nullopt;

  std::size_t ctLen = bytes->size() - 1 - 65 - 12 - 16;
  const unsigned char* nonce = b + 66;
  const unsigned char* ct = b + 78;
  std::string tag = bytes->substr(78 + ctLen);
  std::string plain(ctLen, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The first 66 bytes, leading byte and ephemeral point, go in with no output buffer, which makes
  // them authenticated but not encrypted. The tag must be set before the final call, which
  // compares it; on a mismatch the bytes already written to plain are dropped.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, aes, nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, b, 66) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, ct, int(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace kelm::testkit
