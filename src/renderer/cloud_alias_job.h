#pragma once

// The alias table of a GPU-baked environment map, built on a detached thread from the map's readback
// for one sky key; the frame takes it when ready and uploads it while the key is still current.

#include <array>
#include <future>
#include <vector>

#include "renderer/environment_map.h"
#include "renderer/renderer.h"

struct Renderer::CloudAliasJob {
  std::array<float, 24> key{};
  std::future<std::vector<EnvironmentAliasRecord>> result;
};
