#pragma once

// The background warm-up of the kernels an opened scene needs, and the process-wide present mode
// that the load sets for the renderers it builds.

#include <cstdint>
#include <filesystem>
#include <vector>

struct Asset;

// The present mode used when HALVANE_PRESENT_MODE is unset.
void setDefaultPresentMode(std::int32_t mode);
std::int32_t defaultPresentMode();

// The kernel files of the folder that the warm-up queues (those that exist), in name order. Throws
// the file system's error when the folder exists but cannot be listed.
std::vector<std::filesystem::path> kernelFilesForWarmup(const std::filesystem::path& kernelFolder, bool materialV5,
                                                        bool materialV8, bool shadowKernels, bool allVariants,
                                                        std::int32_t kernelVariant);

// Starts the background warm-up of the opened scene's kernels unless HALVANE_OPEN_WARMUP is "0".
// Returns whether it started.
bool startOpenWarmup(const std::filesystem::path& kernelFolder, const Asset& asset, bool shadowKernels,
                     const std::vector<std::filesystem::path>& kernelFiles);
