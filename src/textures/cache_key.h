#pragma once

// Names of the texture cache: the key text of an encoded bitmap (the text Python's repr gives for
// its tuple), the file name made from it, and the folders of the cache.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "textures/texture_formats.h"

namespace texsvc {

// SHA-256 of a byte range.
std::array<std::uint8_t, 32> sha256(const void* bytes, std::size_t length);
// Two lower-case hexadecimal digits a byte.
std::string toHex(const std::uint8_t* bytes, std::size_t length);

// A float widened to double, written as Python's repr writes a float ("1.0", "2.200000047683716",
// "9.999999747378752e-05", "-0.0", "inf", "nan").
std::string formatFloatRepr(float value);

// "('hbc1', '<key hex>', use, format, transfer, <gamma or 1.0>, channel, maxEdge, '<encoder id>')".
std::string cacheKeyText(const BitmapIdentity& identity, const std::string& encoder);
// The first 40 hexadecimal digits of the SHA-256 of the key text.
std::string cacheFileName(const BitmapIdentity& identity, const std::string& encoder);
// folder / first two characters of name / name + ".hbc".
std::filesystem::path cacheFilePath(const std::filesystem::path& folder, const std::string& name);

// HALVANE_CONTENT_STORE: "0" turns the content store off (empty path), another value is the folder,
// unset or empty gives cacheRoot / "content".
std::filesystem::path contentStoreFolder(const std::filesystem::path& cacheRoot);
// The writable texture cache: content store / "textures", or cache root / "texture-cache" without a
// content store.
std::filesystem::path cacheFolder();

}  // namespace texsvc
