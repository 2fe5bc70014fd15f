#include "platform/crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace platform {
namespace {

std::atomic<int> g_failStep{-1};

bool injectedFailure(CryptoError::Step step) {
  int expected = static_cast<int>(step);
  return g_failStep.load(std::memory_order_relaxed) == expected &&
         g_failStep.compare_exchange_strong(expected, -1);
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// One call of the library takes at most this many bytes, so huge ranges are passed in pieces.
constexpr std::size_t kMaxPiece = 0x40000000;

}  // namespace

void failNextCrypto(CryptoError::Step step) { g_failStep.store(static_cast<int>(step)); }

Sha256Hasher::Sha256Hasher() {
  const EVP_MD* md = injectedFailure(CryptoError::Step::provider) ? nullptr : EVP_sha256();
  if (!md) throw CryptoError(CryptoError::Step::provider, "SHA-256 algorithm unavailable");
  EVP_MD_CTX* c = injectedFailure(CryptoError::Step::create) ? nullptr : EVP_MD_CTX_new();
  if (!c) throw CryptoError(CryptoError::Step::create, "SHA-256 hash context unavailable");
  if (EVP_DigestInit_ex(c, md, nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw CryptoError(CryptoError::Step::create, "SHA-256 hash initialisation failed");
  }
  context_ = c;
}

Sha256Hasher::~Sha256Hasher() {
  if (context_) EVP_MD_CTX_free(ctx(context_));
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), finished_(other.finished_) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    if (context_) EVP_MD_CTX_free(ctx(context_));
    context_ = std::exchange(other.context_, nullptr);
    finished_ = other.finished_;
  }
  return *this;
}

void Sha256Hasher::update(const void* data, std::size_t size) {
  if (!context_ || finished_) throw CryptoError(CryptoError::Step::update, "SHA-256 hash is not open");
  const auto* p = static_cast<const std::uint8_t*>(data);
  do {
    const std::size_t piece = std::min(size, kMaxPiece);
    if (injectedFailure(CryptoError::Step::update) || EVP_DigestUpdate(ctx(context_), p, piece) != 1)
      throw CryptoError(CryptoError::Step::update, "SHA-256 hash update failed");
    p += piece;
    size -= piece;
  } while (size > 0);
}

Sha256Hasher::Digest Sha256Hasher::finish() {
  if (!context_ || finished_) throw CryptoError(CryptoError::Step::finish, "SHA-256 hash is not open");
  Digest digest{};
  unsigned int length = 0;
  finished_ = true;
  if (injectedFailure(CryptoError::Step::finish) || EVP_DigestFinal_ex(ctx(context_), digest.data(), &length) != 1 ||
      length != kDigestSize)
    throw CryptoError(CryptoError::Step::finish, "SHA-256 hash could not be finished");
  return digest;
}

std::string hexLower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

}  // namespace platform
