#pragma once

// Cryptography over the system's crypto library: SHA-256, ECDSA P-256 signature checks and random
// bytes. Every status of the library is checked; a failing hash step throws CryptoError, so a broken
// provider can never yield a wrong digest, and a signature check that cannot run reports false.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class CryptoError : public std::runtime_error {
 public:
  enum class Step { provider, create, update, finish };
  CryptoError(Step step, const std::string& message) : std::runtime_error(message), step_(step) {}
  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

// A SHA-256 hash in progress. Movable, not copyable; used by one thread at a time.
class Sha256Hasher {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  // Throws CryptoError (Step::provider or Step::create).
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // Throws CryptoError (Step::update).
  void update(const void* data, std::size_t size);
  // Finishes the hash; afterwards the object takes no more data. Throws CryptoError (Step::finish).
  Digest finish();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX
  bool finished_ = false;
};

// An ECDSA P-256 public key in the system's public key blob form: the 4-byte magic "ECS1" (little-endian
// 0x31534345), the key length 32 (4 bytes, little-endian), then X and Y, 32 bytes each, big-endian.
inline constexpr std::size_t kEcdsaP256PublicBlobSize = 72;
inline constexpr std::uint32_t kEcdsaP256PublicMagic = 0x31534345u;

// True when signature (r then s, 32 bytes each, big-endian) is a valid ECDSA P-256 signature of the
// digest by the key in publicBlob. A blob of another size, magic or key length, a point that is not on
// the curve, a signature of another size and any refusal of the library give false.
bool verifyEcdsaP256(std::string_view publicBlob, const Sha256Hasher::Digest& digest, std::string_view signature);

// Fills the bytes from the library's cryptographically secure generator; false when it cannot.
bool randomBytes(std::uint8_t* data, std::size_t size);

// Lower-case hexadecimal text of bytes, two digits per byte, high nibble first.
std::string hexLower(const std::uint8_t* data, std::size_t size);

// Test seam: the next call of this step (in any thread) fails as if the library had refused it.
void failNextCrypto(CryptoError::Step step);

}  // namespace platform
