#pragma once

// One material layer's optics, emission, shadow and reflection words (112 bytes, 28 words).

#include <cstdint>

struct LayerRecord {
  std::uint32_t words[28];
};
static_assert(sizeof(LayerRecord) == 112);
