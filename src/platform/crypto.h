#pragma once

// Cryptography: SHA-256 over the system's crypto library. Every status of the library is checked;
// a failing step throws CryptoError, so a broken provider can never yield a wrong digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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

// Lower-case hexadecimal text of bytes, two digits per byte, high nibble first.
std::string hexLower(const std::uint8_t* data, std::size_t size);

// Test seam: the next call of this step (in any thread) fails as if the library had refused it.
void failNextCrypto(CryptoError::Step step);

}  // namespace platform
