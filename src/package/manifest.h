#pragma once

// The manifest parser: manifest.json bytes to a Manifest, with the type checks, limits and path
// rules of the package format. Every failure is a PackageError.

#include <string>
#include <string_view>

#include "package/package_model.h"

namespace k3pkg {

inline constexpr std::int32_t kSupportedFormatVersion = 1;
inline constexpr const char* kPackageFormatTag = "OrlentoScenePackage";

Manifest parseManifest(std::string_view bytes);
// How many manifests this process has parsed (a large manifest is costly: it is parsed once per open).
std::uint64_t manifestsParsed();

// A package-relative path that cannot leave its folder: 1 to 1,024 bytes, not starting with "/",
// no backslash, colon or control byte, and no empty, "." or ".." segment.
bool isSafeRelativePath(std::string_view path);

// Passes an empty value; otherwise refuses an unsafe path with
// "manifest <label> is not a safe relative path: <value>".
void requireSafePath(std::string_view value, std::string_view label);

}  // namespace k3pkg
