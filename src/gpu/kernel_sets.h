#pragma once

// Kernel sets: how kernel file names are formed, every kernel file name the program knows, the
// feature-reduced variants, the material-record twins and the list of kernel files a warm-up queues.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gpu {

// The path with "-oct" (when oct) and then "-diffuse" (when diffuse) inserted before its extension.
std::filesystem::path kernelPathVariant(const std::filesystem::path& path, bool oct, bool diffuse);

// The path with the suffix inserted before its extension ("ray.dxil", "-hmr" -> "ray-hmr.dxil").
std::filesystem::path withKernelSuffix(const std::filesystem::path& path, const std::string& suffix);

// True when the path names an existing regular file; false when it does not exist (or a folder on
// the way is missing or not a folder). Any other status error is thrown as a file-system error.
bool isKernelFilePresent(const std::filesystem::path& path);

// The feature-reduced builds: a suffix and the feature bits that rule it out.
struct CoreKernelVariant {
  const char* suffix;
  std::uint32_t blockerMask;
};
inline constexpr std::array<CoreKernelVariant, 2> coreKernelVariants{{{"-core", 0x3FFF}, {"-lean", 0x3BF2}}};
// The blocker bit that HALVANE_CORE_KERNELS=0 adds to a frame's feature bits (both masks contain it).
inline constexpr std::uint32_t kCoreKernelsOffBit = 0x800;

// HALVANE_CORE_KERNELS: off when it is exactly "0", alternate / lean when it contains that word.
struct CoreKernelFlags {
  bool off = false;
  bool alternate = false;
  bool lean = false;
};
CoreKernelFlags coreKernelVariant();

// Every kernel file name the program contains, by who loads it.
struct KernelFileGroup {
  std::string group;
  std::vector<std::string> files;
};
const std::vector<KernelFileGroup>& kernelFileInventory();

// The names of a feature-reduced kernel: "ray" + delta + shadow + type part + suffix + ".dxil", the
// type 0 plain, 1 "-ld", 2 "-fog", 3 "-fogi".
std::string featureKernelName(bool delta, bool shadow, int type, int variantIndex);

// The material-record twins present in the folder ("ray-hmr.dxil" and "ray-ld-hmr.dxil", or their
// "-shadow" forms); none for oct or diffuse scenes.
std::vector<std::filesystem::path> hmrTwinFiles(const std::filesystem::path& folder, bool oct, bool diffuse,
                                                bool shadow);

// Appends the path when it is an existing regular file not yet in the list.
void addKernelIfPresent(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
// addKernelIfPresent for folder / name resolved with kernelPathVariant (oct, diffuse).
void addKernelVariant(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder,
                      const std::string& name, bool oct, bool diffuse);

// The ordered list of present kernel files a warm-up queues, without duplicates. With all, both the
// (oct, diffuse) and the plain variants and every optional family; coreMask bit 0 adds "-core", bit 1
// "-lean". Throws the file system's error for status errors other than "not found".
std::vector<std::filesystem::path> kernelFilesForWarmup(const std::filesystem::path& folder, bool oct, bool diffuse,
                                                        bool shadow, bool all, std::int32_t coreMask);

}  // namespace gpu
