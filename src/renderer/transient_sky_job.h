#pragma once

// The cloudless daylight bake that runs on an asynchronous task while the lighting is in motion; the
// frame polls it and never waits for it.

#include <future>
#include <utility>
#include <vector>

#include "renderer/environment_map.h"
#include "renderer/sky_key.h"

struct TransientSkyJob {
  SkyKey key{};
  std::future<std::pair<std::vector<float>, std::vector<EnvironmentAliasRecord>>> result;
};
