#pragma once

// Opening a package: folders and manifest files are checked in place, archives are verified while
// they are unpacked into the package cache, and a complete cached copy is reused.

#include <filesystem>

#include "package/package_model.h"

namespace k3pkg {

inline constexpr std::uint64_t kUnpackMarginBytes = 0x10000000;  // 256 MiB

OpenedPackage openPackage(const std::filesystem::path& path, const OpenOptions& options);

// Checks that every listed file is present with its size (and, with compareDigests, its SHA-256).
void verifyPackageFiles(const Manifest& manifest, const std::filesystem::path& folder, bool compareDigests,
                        const OpenOptions& options);

}  // namespace k3pkg
