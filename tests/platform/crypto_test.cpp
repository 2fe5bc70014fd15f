/*
 * Checks that an ECDSA P-256 signature verifies only with its own key and digest, and that
 * malformed keys and signatures give false. Fresh test keys sign a message, digestOf hashes it
 * again for the verifier, and damaged copies of the key blob and signature are then tried one by
 * one.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"
#include "support/update_signing.h"

namespace crypto_test {

namespace {

platform::Sha256Hasher::Digest digestOf(const std::string& text) {
  platform::Sha256Hasher hasher;
  hasher.update(text.data(), text.size());
  return hasher.finish();
}

TEST(EcdsaP256, VerifiesOnlyTheSignedDigestUnderAWellFormedKey) {
  const testsupport::UpdateSigningKey key, other;
  const std::string message = "{\"schema\":1}";
  const std::string signature = key.sign(message);
  const std::string blob = key.publicBlob();
  // The edits below use fixed positions up to index 71, so a blob of another size must stop the
  // test here.
  ASSERT_EQ(blob.size(), platform::kEcdsaP256PublicBlobSize);
  EXPECT_TRUE(platform::verifyEcdsaP256(blob, digestOf(message), signature));
  EXPECT_FALSE(platform::verifyEcdsaP256(blob, digestOf(message + " "), signature));
  EXPECT_FALSE(platform::verifyEcdsaP256(other.publicBlob(), digestOf(message), signature));

  struct Row {
    const char* name;
    std::string blob;
    std::string signature;
  };
  std::string wrongMagic = blob, wrongLength = blob, offCurve = blob, flippedSignature = signature;
  wrongMagic[3] = '2';  // "ECS2": a private key blob
  wrongLength[4] = 0x30;
  // The blob is 8 header bytes, then x and y of 32 bytes each, so index 71 is the last byte of y.
  offCurve[71] = static_cast<char>(offCurve[71] ^ 1);
  flippedSignature[10] = static_cast<char>(flippedSignature[10] ^ 0x40);
  const Row rows[] = {
      {"magic of another blob kind", wrongMagic, signature},
      {"key length other than 32", wrongLength, signature},
      {"point not on the curve", offCurve, signature},
      {"point at the origin", blob.substr(0, 8) + std::string(64, '\0'), signature},
      {"short blob", blob.substr(0, 71), signature},
      {"long blob", blob + "x", signature},
      {"63-byte signature", blob, signature.substr(0, 63)},
      {"65-byte signature", blob, signature + "x"},
      {"changed signature", blob, flippedSignature},
      {"zero r and s", blob, std::string(64, '\0')},
      {"r and s beyond the group order", blob, std::string(64, '\xFF')},
  };
  for (const Row& row : rows) EXPECT_FALSE(platform::verifyEcdsaP256(row.blob, digestOf(message), row.signature)) << row.name;
}

TEST(RandomBytes, FillsTheBuffer) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::randomBytes(a, sizeof a));
  ASSERT_TRUE(platform::randomBytes(b, sizeof b));
  // Two independent 32-byte draws match by chance once in 2^256, so equal buffers mean they were
  // not filled randomly.
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

}  // namespace

}  // namespace crypto_test
