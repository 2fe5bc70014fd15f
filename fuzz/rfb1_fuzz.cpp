// The adoption checks of reflection-bitmaps.bin. A refusal is a false result with a failure text and
// no sets; an accepted file gives one set per entry with every level inside its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "textures/rfb1_bitmaps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<texsvc::MipSet> sets;
  std::string failure;
  if (texsvc::readRfb1Bitmaps(data, size, sets, failure)) {
    for (const texsvc::MipSet& mips : sets) {
      if (mips.levelOffsets.size() != mips.mipCount || mips.levelSizes.size() != mips.mipCount) std::abort();
      for (std::size_t k = 0; k < mips.mipCount; ++k)
        if (mips.levelOffsets[k] > size || mips.levelSizes[k] > size - mips.levelOffsets[k]) std::abort();
    }
  } else if (failure.empty() || !sets.empty()) {
    std::abort();
  }
  return 0;
}
