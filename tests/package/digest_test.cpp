/*
 * Checks the CRC-32 and SHA-256 code against published values, against separate reference
 * functions in testsupport, and against itself when the same bytes are processed whole, in pieces
 * or in parallel. Larger inputs come from a seeded generator or a repeated letter, so a failing
 * case can be repeated exactly. Failures are provoked with missing files, a folder in place of a
 * file, and one-shot faults armed just before the call that should meet them. The last tests pin
 * the numbers, names and message texts of the package errors that the digest code throws.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "package/sha256.h"
#include "package_test_util.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/manifest_builder.h"
#include "support/zip_writer.h"

namespace digest_test {

namespace {

using namespace pkgtest;

// Each 64-bit draw fills eight bytes, lowest byte first, so the result does not depend on the byte
// order of the machine. The inner bound cuts the last draw short: for n = 13 the second draw gives
// only five bytes.
std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) v[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  return v;
}

// 0xCBF43926 is the standard CRC-32 check value for the digits 1 to 9. A null pointer is allowed
// when the length is zero, and gives 0.
TEST(Crc32, StandardCheckValueAndEmpty) {
  const std::string check = "123456789";
  EXPECT_EQ(k3pkg::crc32Buffer(check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(k3pkg::crc32Buffer(nullptr, 0), 0u);
  EXPECT_EQ(k3pkg::crc32Parallel(check.data(), check.size()), 0xCBF43926u);
}

// Prefixes of 0 to 300 bytes cover every remainder that a block-wise loop can leave, and the first
// wrong length stops the test.
TEST(Crc32, MatchesBitwiseReferenceForEveryTailLength) {
  const auto data = randomBytes(300, 7);
  for (std::size_t n = 0; n <= data.size(); n += 1) {
    const std::string s(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(k3pkg::crc32Buffer(s.data(), s.size()), testsupport::crc32Of(s)) << n;
  }
}

// The third argument of crc32Combine is the length of the second part, not the first. Cuts 0 and
// 5000 leave one side empty, which must not change the result.
TEST(Crc32, CombineEqualsWholeForAnySplit) {
  const auto data = randomBytes(5000, 11);
  const std::uint32_t whole = k3pkg::crc32Buffer(data.data(), data.size());
  for (std::size_t cut : {0u, 1u, 7u, 8u, 999u, 4096u, 4999u, 5000u}) {
    const std::uint32_t a = k3pkg::crc32Buffer(data.data(), cut);
    const std::uint32_t b = k3pkg::crc32Buffer(data.data() + cut, data.size() - cut);
    EXPECT_EQ(k3pkg::crc32Combine(a, b, data.size() - cut), whole) << cut;
  }
}

TEST(Crc32, ParallelEqualsSerialAroundThreshold) {
  constexpr std::size_t kThreshold = 0x4000000;
  // The 13 extra bytes let the longest case stay inside the buffer. That case also divides
  // unevenly: 67108877 bytes in 3 parts leave 2 over.
  const auto data = randomBytes(kThreshold + 13, 3);
  struct Case {
    std::size_t length;
    unsigned threads;
    unsigned parts;
  };
  // One byte below the threshold stays in one part, 16 threads are held to 8 parts, and 0 threads
  // still give one part.
  const Case cases[] = {
      {kThreshold - 1, 8, 1}, {kThreshold, 8, 8}, {kThreshold + 1, 8, 8},  {kThreshold + 13, 3, 3},
      {kThreshold + 5, 16, 8}, {kThreshold, 1, 1}, {kThreshold, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k3pkg::crc32PartCount(c.length, true, c.threads), c.parts) << c.length << " " << c.threads;
    EXPECT_EQ(k3pkg::crc32ParallelWith(data.data(), c.length, true, c.threads),
              k3pkg::crc32Buffer(data.data(), c.length))
        << c.length << " " << c.threads;
  }
  // The flag overrides length and thread count: without it a full-size buffer stays in one part.
  EXPECT_EQ(k3pkg::crc32PartCount(kThreshold, false, 8), 1u);
}

TEST(Crc32, SwitchedOffByEnvironment) {
  platform::setEnvironment("HALVANE_PARALLEL_CRC", "0x");
  const auto data = randomBytes(0x4000000 + 3, 5);
  EXPECT_EQ(k3pkg::crc32Parallel(data.data(), data.size()), k3pkg::crc32Buffer(data.data(), data.size()));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(k3pkg::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(k3pkg::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The split after 100 bytes ends inside a 64-byte SHA-256 block (64 + 36), so the second add
  // must continue a partly filled block.
  const std::string big(3 * 0x800000 + 5, 'x');
  k3pkg::Sha256 pieces;
  pieces.add(big.data(), 100);
  pieces.add(big.data() + 100, big.size() - 100);
  EXPECT_EQ(pieces.finishHex(), testsupport::sha256HexOf(big));
}

TEST(Sha256, FileInPiecesWithProgress) {
  const fs::path dir = scratchFolder("sha-file");
  const std::string data(0x800000 * 2 + 17, 'q');
  writeBytes(dir / "f.bin", data);
  // The counter starts at 100 to show that sha256File adds to it instead of resetting it, so one
  // counter can run over several files. The total of 999 is handed to the callback unchanged.
  std::uint64_t counter = 100;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const std::string hex =
      k3pkg::sha256File(dir / "f.bin", [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); }, counter,
                        999);
  EXPECT_EQ(hex, testsupport::sha256HexOf(data));
  EXPECT_EQ(counter, 100 + data.size());
  // Progress comes once per 0x800000-byte piece: 16777233 bytes give two full pieces and one of
  // 17. The assertion stops here on a wrong count because the next lines index the list.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, 100u + 0x800000u);
  EXPECT_EQ(calls[0].second, 999u);
  EXPECT_EQ(calls.back().first, 100 + data.size());
}

TEST(Sha256, FileFailures) {
  const fs::path dir = scratchFolder("sha-fail");
  std::uint64_t counter = 0;
  expectPackageError([&] { k3pkg::sha256File(dir / "missing.bin", {}, counter, 0); }, k3pkg::kMissingFile,
                     "Missing package file: " + (dir / "missing.bin").string());
  // A folder opens but cannot be read.
  expectPackageError([&] { k3pkg::sha256File(dir, {}, counter, 0); }, k3pkg::kIo, "Cannot read " + dir.string());
  writeBytes(dir / "f.bin", "data");
  // Armed after the file is written, so that the read inside sha256File is the one that fails.
  platform::failNext(platform::FileOp::read, EIO);
  expectPackageError([&] { k3pkg::sha256File(dir / "f.bin", {}, counter, 0); }, k3pkg::kIo,
                     "Cannot read " + (dir / "f.bin").string());
}

TEST(Sha256, EveryProviderFailureIsReported) {
  using Step = platform::CryptoError::Step;
  struct Case {
    Step step;
    const char* message;
  };
  // Update and finish share one message, so the text alone does not tell these two steps apart.
  const Case cases[] = {{Step::provider, "SHA-256 provider unavailable"},
                        {Step::create, "SHA-256 hash unavailable"},
                        {Step::update, "SHA-256 hash failed"},
                        {Step::finish, "SHA-256 hash failed"}};
  for (const Case& c : cases) {
    platform::failNextCrypto(c.step);
    expectPackageError([] { k3pkg::sha256Hex("some bytes"); }, k3pkg::kIo, c.message);
  }
  // The seam is used up: the next digest is right again.
  EXPECT_EQ(k3pkg::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageErrorKinds, NamesAndOutOfRange) {
  // The position in this array is the numeric kind, from 0 for not-found to 8 for io. Reordering
  // the kinds breaks the test.
  const char* names[] = {"not-found",   "not-a-package", "bad-manifest", "unsupported-version", "missing-file",
                         "corrupt-file", "disk-full",     "unsupported",  "io"};
  for (int k = 0; k <= 8; ++k) EXPECT_STREQ(k3pkg::packageErrorKindName(k), names[k]);
  for (int k : {-1, 9, 1000, INT32_MIN}) EXPECT_STREQ(k3pkg::packageErrorKindName(k), "io");
  const k3pkg::PackageError e("message", 4);
  const k3pkg::PackageError copy(e);
  EXPECT_EQ(copy.kind, 4);
  EXPECT_STREQ(copy.what(), "message");
}

// A full disk stays kIo here: the system code goes into the text and does not select the disk-full
// kind.
TEST(PackageErrorKinds, SystemErrorText) {
  expectPackageError([] { k3pkg::throwWindowsError("Cannot write", "/x/y", ENOSPC); }, k3pkg::kIo,
                     "Cannot write: /x/y (system error 28: No space left on device)");
}

}  // namespace

}  // namespace digest_test
