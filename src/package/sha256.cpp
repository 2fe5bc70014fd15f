/*
 * Computes SHA-256 digests through the platform hasher and turns its crypto failures into
 * PackageErrors of kind kIo. A Sha256 object takes bytes in order through add, and finishHex
 * renders the digest as text. The two free functions drive such an object, one for a memory range
 * and one for a file read piece by piece.
 */
#include "package/sha256.h"

#include <memory>
#include <optional>

#include "package/package_error.h"
#include "platform/files.h"

namespace k3pkg {
namespace {
namespace sha256_local {

constexpr std::size_t kFileReadSize = 0x800000;

// Called from the member initialiser of hasher_, so a provider failure is already translated when
// it leaves the constructor.
platform::Sha256Hasher openHasher() {
  try {
    return platform::Sha256Hasher();
  } catch (const platform::CryptoError& e) {
    if (e.step() == platform::CryptoError::Step::provider) throw PackageError("SHA-256 provider unavailable", kIo);
    throw PackageError("SHA-256 hash unavailable", kIo);
  }
}

}  // namespace sha256_local
}  // namespace

Sha256::Sha256() : hasher_(sha256_local::openHasher()) {}

void Sha256::add(const void* data, std::size_t size) {
  try {
    hasher_.update(data, size);
  } catch (const platform::CryptoError&) {
    throw PackageError("SHA-256 hash failed", kIo);
  }
}

std::string Sha256::finishHex() {
  try {
    const platform::Sha256Hasher::Digest digest = hasher_.finish();
    return platform::hexLower(digest.data(), digest.size());
  } catch (const platform::CryptoError&) {
    throw PackageError("SHA-256 hash failed", kIo);
  }
}

std::string sha256Hex(const void* data, std::size_t size) {
  Sha256 hash;
  hash.add(data, size);
  return hash.finishHex();
}

// counter is not reset here, so one counter can run over several files: entering with 100 and
// hashing 50 bytes reports 150 of total.
std::string sha256File(const std::filesystem::path& path, const ProgressCallback& progress, std::uint64_t& counter,
                       std::uint64_t total) {
  int code = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, code);
  if (!file) throw PackageError("Missing package file: " + pathText(path), kMissingFile);
  Sha256 hash;
  std::unique_ptr<char[]> buffer(new char[sha256_local::kFileReadSize]);
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t n = 0;
    try {
      n = file->readAt(offset, buffer.get(), sha256_local::kFileReadSize);
    } catch (const platform::SystemError&) {
      throw PackageError("Cannot read " + pathText(path), kIo);
    }
    // Only a read of 0 bytes ends the file; a short read just advances offset by what arrived.
    if (n == 0) break;
    hash.add(buffer.get(), n);
    offset += n;
    counter += n;
    if (progress) progress(counter, total);
  }
  return hash.finishHex();
}

}  // namespace k3pkg
