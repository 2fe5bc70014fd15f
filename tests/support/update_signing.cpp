/*
 * Makes P-256 keys with OpenSSL and signs test manifests with them. A key signs the raw manifest
 * text, the signature is turned into base64, and both go into a JSON envelope with the key id.
 * Failures of key creation, public key export and signing are thrown as exceptions.
 */
#include "support/update_signing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

// Owns the OpenSSL key and keeps its type out of the header. Freeing a null pointer does nothing,
// so a failed generation is cleaned up as well.
struct UpdateSigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

UpdateSigningKey::UpdateSigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_EC_gen("prime256v1");
  if (!key_->pkey) throw std::runtime_error("cannot make a P-256 key pair");
}

// Defaulted here, where Key is a complete type, because the unique_ptr must be able to delete it.
UpdateSigningKey::~UpdateSigningKey() = default;
UpdateSigningKey::UpdateSigningKey(UpdateSigningKey&&) noexcept = default;
UpdateSigningKey& UpdateSigningKey::operator=(UpdateSigningKey&&) noexcept = default;

std::string UpdateSigningKey::publicBlob() const {
  unsigned char point[65];
  std::size_t length = 0;
  // An uncompressed point is the byte 0x04, then X and Y of 32 bytes each, 65 in total; the blob
  // drops that first byte.
  if (EVP_PKEY_get_octet_string_param(key_->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65 || point[0] != 0x04)
    throw std::runtime_error("cannot read the public key");
  // The explicit length of 4 keeps the zero bytes, which would otherwise end the string after
  // 0x20.
  std::string blob = std::string("ECS1") + std::string("\x20\x00\x00\x00", 4);
  blob.append(reinterpret_cast<const char*>(point + 1), 64);
  return blob;
}

std::string UpdateSigningKey::publicBlobBase64() const { return base64Of(publicBlob()); }

std::string UpdateSigningKey::sign(std::string_view message) const {
  unsigned char digest[32];
  unsigned int digestLength = 0;
  // EVP_PKEY_sign expects a finished digest, so the message is hashed first.
  EVP_Digest(message.data(), message.size(), digest, &digestLength, EVP_sha256(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  unsigned char der[128];
  std::size_t derLength = sizeof der;
  const bool signedOk = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_sign(ctx, der, &derLength, digest, digestLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!signedOk) throw std::runtime_error("cannot sign");
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
  if (!sig) throw std::runtime_error("cannot read the signature");
  unsigned char raw[64];
  // Padding to 32 bytes keeps r and s at fixed offsets even when a number has leading zero bytes.
  // Both still belong to sig, which is freed only afterwards.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<const char*>(raw), 64);
}

std::string base64Of(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left over gives two characters and two equals signs: "M" (77) gives indices 19 and
  // 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string jsonLiteral(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The unsigned comparison lets UTF-8 bytes from 0x80 up pass through unchanged; as signed
      // chars they would be negative and count as control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string manifestPayloadText(std::string_view version, std::string_view channel, std::string_view extraMembers) {
  std::string text = "{";
  if (!extraMembers.empty()) text += std::string(extraMembers) + ",";
  text += "\"schema\":1,\"product\":\"player\",\"channel\":" + jsonLiteral(channel) +
          ",\"version\":" + jsonLiteral(version) +
          ",\"releaseDate\":\"2025-01-31\",\"files\":[{\"kind\":\"installer\",\"name\":\"setup.run\","
          "\"path\":\"setup.run\",\"size\":1000,\"sha256\":\"" +
          std::string(64, 'a') + "\"}]}";
  return text;
}

// The manifest travels as a string literal, not a nested object, so parsing the envelope gives
// back exactly the bytes that were signed.
std::string signedEnvelopeText(std::string_view manifestText, std::string_view signatureBase64, std::string_view keyId) {
  return "{\"format\":\"halvane-signed-manifest/1\",\"manifest\":" + jsonLiteral(manifestText) +
         ",\"signature\":" + jsonLiteral(signatureBase64) + ",\"keyId\":" + jsonLiteral(keyId) + "}";
}

std::string signedEnvelopeText(std::string_view manifestText, const UpdateSigningKey& key, std::string_view keyId) {
  return signedEnvelopeText(manifestText, base64Of(key.sign(manifestText)), keyId);
}

}  // namespace testsupport
