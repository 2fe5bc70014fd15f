#pragma once

// One member of a package read without unpacking it: the cover and logo images shown while the
// package loads.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace player {

// The largest member read this way (32 MiB), from an archive and from a folder alike.
inline constexpr std::uint64_t kPackageEntryLimit = 33554432;

// The member's bytes; empty when the member path is empty, leaves the package (absolute, or with a
// ".." part) or the member is not there. A folder, or
// a file named "manifest.json" in any letter case, reads the file below the folder (the file's
// folder); anything else is read as an archive. A missing archive, a damaged member or a member
// above the limit throws.
std::vector<std::uint8_t> readPackageEntry(const std::filesystem::path& packagePath, std::string_view memberPath);

}  // namespace player
