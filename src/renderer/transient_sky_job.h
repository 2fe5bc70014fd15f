#pragma once

// The cloudless daylight bake that runs on an asynchronous task while the lighting is in motion; the
// frame polls it and never waits for it.

#include <future>
#include <utility>
#include <vector>

#include "renderer/environment_map.h"
#include "renderer/renderer.h"

struct Renderer::TransientSkyJob {
  std::array<float, 24> key{};
  std::future<std::pair<std::vector<float>, std::vector<EnvironmentAliasRecord>>> result;
};
