/*
 * Wraps OpenSSL's EVP interface as a streaming SHA-256 hash, and adds ECDSA P-256 verification,
 * random bytes and hex text. A hasher owns one digest context from construction until it is
 * destroyed or moved from; update may run many times, finish once, and after that both throw.
 * Verification turns the blob into a checked key and the raw r || s into DER before the library
 * compares them, and a failure on the way gives false. The hash steps also consult one
 * process-wide atomic, through which failNextCrypto makes a single step fail.
 */
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {
namespace {
namespace crypto_local {

// Number of the step to fail, or -1 for none; the enum counts from 0, so -1 matches no step. There
// is one slot: arming a second step before the first has failed replaces it.
std::atomic<int> g_failStep{-1};

// The plain load keeps the usual case free of an atomic write. The exchange then clears the slot,
// so of two threads reaching the armed step together only one fails.
bool injectedFailure(CryptoError::Step step) {
  int expected = static_cast<int>(step);
  return g_failStep.load(std::memory_order_relaxed) == expected &&
         g_failStep.compare_exchange_strong(expected, -1);
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// One call of the library takes at most this many bytes, so huge ranges are passed in pieces.
constexpr std::size_t kMaxPiece = 0x40000000;

}  // namespace crypto_local
}  // namespace

void failNextCrypto(CryptoError::Step step) { crypto_local::g_failStep.store(static_cast<int>(step)); }

Sha256Hasher::Sha256Hasher() {
  const EVP_MD* md = crypto_local::injectedFailure(CryptoError::Step::provider) ? nullptr : EVP_sha256();
  if (!md) throw CryptoError(CryptoError::Step::provider, "SHA-256 algorithm unavailable");
  EVP_MD_CTX* c = crypto_local::injectedFailure(CryptoError::Step::create) ? nullptr : EVP_MD_CTX_new();
  if (!c) throw CryptoError(CryptoError::Step::create, "SHA-256 hash context unavailable");
  if (EVP_DigestInit_ex(c, md, nullptr) != 1) {
    // The context is not in context_ yet, and a constructor that throws runs no destructor, so it
    // has to be freed by hand.
    EVP_MD_CTX_free(c);
    throw CryptoError(CryptoError::Step::create, "SHA-256 hash initialisation failed");
  }
  context_ = c;
}

Sha256Hasher::~Sha256Hasher() {
  if (context_) EVP_MD_CTX_free(crypto_local::ctx(context_));
}

// The source is left with a null context: its destructor frees nothing and its update and finish
// throw.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), finished_(other.finished_) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  // Without this test a self-move would free the context and then store the freed pointer again.
  if (this != &other) {
    if (context_) EVP_MD_CTX_free(crypto_local::ctx(context_));
    context_ = std::exchange(other.context_, nullptr);
    finished_ = other.finished_;
  }
  return *this;
}

void Sha256Hasher::update(const void* data, std::size_t size) {
  if (!context_ || finished_) throw CryptoError(CryptoError::Step::update, "SHA-256 hash is not open");
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The body runs once even for size 0, so an empty update still reaches the library. A range of
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB.
  do {
    const std::size_t piece = std::min(size, crypto_local::kMaxPiece);
    if (crypto_local::injectedFailure(CryptoError::Step::update) || EVP_DigestUpdate(crypto_local::ctx(context_), p, piece) != 1)
      throw CryptoError(CryptoError::Step::update, "SHA-256 hash update failed");
    p += piece;
    size -= piece;
  } while (size > 0);
}

Sha256Hasher::Digest Sha256Hasher::finish() {
  if (!context_ || finished_) throw CryptoError(CryptoError::Step::finish, "SHA-256 hash is not open");
  Digest digest{};
  unsigned int length = 0;
  // Set before the library call, so a finish that fails closes the hash as well.
  finished_ = true;
  if (crypto_local::injectedFailure(CryptoError::Step::finish) || EVP_DigestFinal_ex(crypto_local::ctx(context_), digest.data(), &length) != 1 ||
      length != kDigestSize)
    throw CryptoError(CryptoError::Step::finish, "SHA-256 hash could not be finished");
  return digest;
}

namespace {
namespace crypto_local {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Going through unsigned char avoids sign extension, and the shifts make the result independent of
// the host's byte order: 45 43 53 31 reads as 0x31534345.
std::uint32_t readLittle32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The public key of the blob, checked to be a point of the curve (not the point at infinity).
Pkey importP256PublicBlob(std::string_view blob) {
  // The size is tested first, which keeps both reads and the copy of 64 bytes from offset 8 inside
  // the blob.
  if (blob.size() != kEcdsaP256PublicBlobSize || readLittle32(blob.data()) != kEcdsaP256PublicMagic ||
      readLittle32(blob.data() + 4) != 32)
    return nullptr;
  unsigned char point[65];
  point[0] = 0x04;  // uncompressed: X then Y
  std::memcpy(point + 1, blob.data() + 8, 64);
  // The parameters point at group and point, so both arrays must live until EVP_PKEY_fromdata
  // returns. Length 0 lets the library measure the string.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                         OSSL_PARAM_construct_end()};
  PkeyCtx importer(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!importer || EVP_PKEY_fromdata_init(importer.get()) != 1 ||
      EVP_PKEY_fromdata(importer.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  Pkey key(raw);
  PkeyCtx checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!checker || EVP_PKEY_public_check(checker.get()) != 1) return nullptr;
  return key;
}

// The DER form of the raw signature r || s; empty when the library refuses it.
std::string derSignature(std::string_view raw) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return {};
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // On success the signature object owns r and s and frees them with itself. On failure they still
  // belong to this function; BN_free accepts null.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The first call only measures, since DER integers vary in length with their leading bits.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  // The encoder advances the pointer it is given, so it gets a separate one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return {};
  return der;
}

}  // namespace crypto_local
}  // namespace

bool verifyEcdsaP256(std::string_view publicBlob, const Sha256Hasher::Digest& digest, std::string_view signature) {
  // derSignature reads 64 bytes without checking, so the size must be settled here.
  if (signature.size() != 64) return false;
  crypto_local::Pkey key = crypto_local::importP256PublicBlob(publicBlob);
  if (!key) return false;
  const std::string der = crypto_local::derSignature(signature);
  if (der.empty()) return false;
  crypto_local::PkeyCtx verifier(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!verifier || EVP_PKEY_verify_init(verifier.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative value; only 1 counts as valid.
  return EVP_PKEY_verify(verifier.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                         digest.data(), digest.size()) == 1;
}

bool randomBytes(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // RAND_bytes counts in int. If a later piece fails, the earlier ones are already written.
    const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if (RAND_bytes(data, piece) != 1) return false;
    data += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

std::string hexLower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The byte 0xAF has the nibbles 10 and 15 and becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

}  // namespace platform
