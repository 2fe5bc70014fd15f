#pragma once

// The bitmaps of a scene's reflection-bitmaps.bin (RFB1), as mip sets that point into the file's
// bytes: the checks of the adoption, all or nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "textures/texture_formats.h"

namespace texsvc {

// Checks the whole file and makes one mip set per bitmap entry (use reflection, format kind + 4,
// levels inside bytes, key stored or computed, mean colour from the last level). False with the
// failure text ("short", "not RFB1 version 1", "bad tables", "bad bitmap entry", "bitmap payload
// size") and no sets.
bool readRfb1Bitmaps(const std::uint8_t* bytes, std::uint64_t size, std::vector<MipSet>& sets, std::string& failure);

}  // namespace texsvc
