#pragma once

// The cloud backdrop baked on an asynchronous task for one sky key; the frame polls it and waits for
// it only in the high-quality mode or when the clouds are turned off.

#include <cstdint>
#include <future>
#include <vector>

#include "renderer/sky_key.h"

struct CloudBackdropJob {
  SkyKey key{};
  std::future<std::vector<std::uint32_t>> result;  // the packed backdrop
};
