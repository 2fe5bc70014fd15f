#pragma once

// Throw-away update signing keys and signed update manifests for tests: a fresh ECDSA P-256 key pair,
// its public key in the 72-byte blob form the updater trusts, raw r || s signatures, and the texts of
// a manifest payload and of the signed envelope that carries it.

#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class UpdateSigningKey {
 public:
  UpdateSigningKey();  // a new key pair
  ~UpdateSigningKey();
  UpdateSigningKey(UpdateSigningKey&&) noexcept;
  UpdateSigningKey& operator=(UpdateSigningKey&&) noexcept;

  // "ECS1", the length 32 (both little-endian), X and Y (big-endian).
  std::string publicBlob() const;
  std::string publicBlobBase64() const;
  // ECDSA over the SHA-256 of the message: r then s, 32 bytes each, big-endian.
  std::string sign(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

std::string base64Of(std::string_view bytes);

// A JSON string literal of the text.
std::string jsonLiteral(std::string_view text);

// The payload of a release manifest, "player" on the channel, with one installer entry
// ("setup.run" at "setup.run", 1000 bytes); extra members (JSON text "\"key\": value, ...") go first.
std::string manifestPayloadText(std::string_view version, std::string_view channel = "stable",
                                std::string_view extraMembers = "");

// The envelope of a signed manifest text.
std::string signedEnvelopeText(std::string_view manifestText, std::string_view signatureBase64,
                               std::string_view keyId);
// The envelope of the manifest text signed with the key.
std::string signedEnvelopeText(std::string_view manifestText, const UpdateSigningKey& key, std::string_view keyId);

}  // namespace testsupport
