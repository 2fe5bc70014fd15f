#pragma once

// The pipeline cache file: compiled pipelines kept between runs in one pipeline library, written as
// the library serialises itself to "pipelines-v1.bin" in the cache root's "ShaderCache" folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace gpu {

// The cache root's "ShaderCache" / "pipelines-v1.bin".
std::filesystem::path pipelineCachePath();
// HALVANE_PIPELINE_CACHE: unset or a single character other than "0" gives the default path, "0" the
// empty path (cache off), anything longer is the file path itself.
std::filesystem::path pipelineCacheOverride();

// 64-bit FNV-1a over the bytes with the start value 0x14650FB0739D0383.
std::uint64_t pipelineCacheHash(std::string_view bytes);
// The entry name of a kernel: its file name, "#", 16 hex digits of the kernel hash and 16 of the salt.
std::u16string pipelineCacheKey(const std::filesystem::path& kernelPath, std::string_view kernelBytes,
                                std::uint64_t salt);

// Files of this size or more are never read.
inline constexpr std::uint64_t kPipelineCacheFileLimit = 1ull << 30;

// The serialised library, ready to be written; empty bytes are never written.
struct PipelineCacheSnapshot {
  std::filesystem::path cachePath;
  std::vector<unsigned char> bytes;
  std::uint64_t generation = 0;
  double milliseconds = 0.0;
};

}  // namespace gpu
