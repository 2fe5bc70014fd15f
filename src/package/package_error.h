#pragma once

// The one exception type of the package reader, with its kinds.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace k3pkg {

enum PackageErrorKind : std::int32_t {
  kNotFound = 0,
  kNotAPackage = 1,
  kBadManifest = 2,
  kUnsupportedVersion = 3,
  kMissingFile = 4,
  kCorruptFile = 5,
  kDiskFull = 6,
  kUnsupported = 7,
  kIo = 8,
};

class PackageError : public std::runtime_error {
 public:
  PackageError(const std::string& message, std::int32_t kind) : std::runtime_error(message), kind(kind) {}
  PackageError(const PackageError& other) = default;

  std::int32_t kind;
};

// "not-found", "not-a-package", ..., "unsupported"; "io" for kind 8 and for every other value.
const char* packageErrorKindName(std::int32_t kind);

// Throws a kind-8 PackageError: "<context>: <path> (system error N: text)".
[[noreturn]] void throwWindowsError(std::string_view context, const std::filesystem::path& path, int errorCode);

// Throws a kind-8 PackageError for a failed file-system operation: "File system error: <path>
// (system error N: text)", with " and <second path>" when the operation had two; a full disk
// (ENOSPC, EDQUOT) is a kind-6 error of the same text.
[[noreturn]] void throwFileSystemError(const std::filesystem::filesystem_error& error);

// The UTF-8 text of a path, for messages.
inline std::string pathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace k3pkg
