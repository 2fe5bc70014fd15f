#pragma once

// Reading a package's manifest without opening the package, finding a package inside a folder,
// the package summary and the --info mode that prints it.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "package/package_model.h"

namespace k3pkg {

inline constexpr std::uint64_t kMaxManifestBytes = 0x4000000;  // 64 MiB

// The manifest of a package folder, a manifest.json file or a package archive; nothing is verified.
Manifest readManifest(const std::filesystem::path& path);
// The same with the digest of the manifest's bytes, to be handed on to the open (OpenOptions).
ParsedManifest readParsedManifest(const std::filesystem::path& path);

// The bytes of a manifest.json file (at most 64 MiB).
std::string readManifestFile(const std::filesystem::path& path);

// The regular file manifest.json of a folder: the exact name first, else the first name that
// equals it in any letter case; nothing when there is none.
std::optional<std::filesystem::path> manifestFileIn(const std::filesystem::path& folder);
// Whether the folder holds a regular file manifest.json (in any letter case).
bool hasManifest(const std::filesystem::path& folder);

// A package inside a folder that is not one itself (at most two levels deep), or the empty path.
std::filesystem::path findProjectInFolder(const std::filesystem::path& folder);

// The twelve "key=value" lines of the package summary, each ending with a line end.
std::string packageSummary(const Manifest& manifest);
// Writes the summary and flushes.
void printPackageSummary(const Manifest& manifest, std::ostream& out);

// The --info mode: prints the summary of the package and returns 0; a PackageError prints
// "PACKAGE ERROR (<kind>): <message>" on err and returns 5; any other error "ERROR: <message>", 1.
int runInfoMode(const std::filesystem::path& packagePath, std::ostream& out, std::ostream& err);

}  // namespace k3pkg
