// Texture cache file headers and mip tables. A refusal is a false result with a reason; an accepted
// file has every level inside its bytes and a finite mean colour.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "textures/cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  texsvc::MipSet mips;
  std::string reason;
  if (texsvc::validateCacheHeader(data, size, mips, reason)) {
    if (mips.data != data || mips.mappedSize != size || mips.levelOffsets.size() != mips.mipCount ||
        mips.levelSizes.size() != mips.mipCount)
      std::abort();
    for (std::size_t k = 0; k < mips.mipCount; ++k)
      if (mips.levelOffsets[k] > size || mips.levelSizes[k] > size - mips.levelOffsets[k]) std::abort();
    for (float channel : mips.meanColour)
      if (!std::isfinite(channel)) std::abort();
  } else if (reason.empty()) {
    std::abort();
  }
  return 0;
}
