#pragma once

// SHA-256 of byte ranges and files, as lower-case hexadecimal digest texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "package/package_model.h"
#include "platform/crypto.h"

namespace k3pkg {

// A hash in progress. Failures of the crypto provider are kind-8 PackageErrors.
class Sha256 {
 public:
  Sha256();  // "SHA-256 provider unavailable" / "SHA-256 hash unavailable"
  void add(const void* data, std::size_t size);
  std::string finishHex();

 private:
  platform::Sha256Hasher hasher_;
};

std::string sha256Hex(const void* data, std::size_t size);
inline std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytes.data(), bytes.size()); }

// Hashes a file in 8 MiB reads; counter is advanced by every piece and reported with total.
std::string sha256File(const std::filesystem::path& path, const ProgressCallback& progress, std::uint64_t& counter,
                       std::uint64_t total);

}  // namespace k3pkg
