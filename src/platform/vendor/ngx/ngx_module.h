#pragma once

// The feature modules of our NGX runtime: short texts beside the program that stand for the vendor's
// feature libraries. A module reads
//
//   halvane-ngx-module 1
//   feature ray-reconstruction | frame-generation
//   version MAJOR.MINOR.BUILD.REVISION
//   minimum-driver MAJOR.MINOR          (the driver version as "560.94" counts it)
//   most-generated-frames N             (frame generation only)
//
// one item a line, in any order after the first. The version line is what a version resource is to a
// library: moduleFileVersion reads it from any file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::ngx {

inline constexpr const char* kRayReconstructionModule = "nvngx_dlssd.dll";
inline constexpr const char* kFrameGenerationModule = "nvngx_dlssg.dll";

struct Module {
  std::string feature;
  std::array<std::uint16_t, 4> version{};
  std::uint32_t minimumDriverMajor = 0, minimumDriverMinor = 0;
  std::uint32_t mostGeneratedFrames = 0;
};

// The module at the path, or nothing when the file is missing or is not a module.
std::optional<Module> readModule(const std::filesystem::path& path);

// The fixed file version of a file (major, minor, build, revision), or nothing when the file has none
// (it is missing, not a module, or its version line is absent or malformed).
std::optional<std::array<std::uint16_t, 4>> moduleFileVersion(const std::filesystem::path& path);

// The driver version as NGX compares it (560.94 gives 56094) from a user-mode driver version of four
// 16-bit parts: ((part 3) modulo 10) x 10000 + part 4.
std::uint32_t driverVersionNumber(std::uint64_t umdVersion);

}  // namespace platform::ngx
