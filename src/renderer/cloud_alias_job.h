#pragma once

// The alias table of a GPU-baked environment map, built on a detached thread from the map's readback
// for one sky key; the frame takes it when ready and uploads it while the key is still current.

#include <future>
#include <vector>

#include "renderer/environment_map.h"
#include "renderer/sky_key.h"

struct CloudAliasJob {
  SkyKey key{};
  std::future<std::vector<EnvironmentAliasRecord>> result;
};
