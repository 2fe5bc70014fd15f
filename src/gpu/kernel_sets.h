#pragma once

// Names of kernel variants.

#include <filesystem>

namespace gpu {

// The path with "-oct" (when oct) and then "-diffuse" (when diffuse) inserted before its extension.
std::filesystem::path kernelPathVariant(const std::filesystem::path& path, bool oct, bool diffuse);

}  // namespace gpu
