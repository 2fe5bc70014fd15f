// Photometric profiles in the IES text format: parsing, resampling to the fixed grid, packing and the
// flux. A refusal is a std::runtime_error; a packed block always has the grid's size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "fuzz_support.h"
#include "renderer/ies_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const IesProfile profile = parseIesProfile(fuzzsupport::asText(data, size));
    const ResampledIesProfile resampled = resampleIesProfile(profile);
    if (resampled.values.size() !=
        static_cast<std::size_t>(resampled.verticalCount) * static_cast<std::size_t>(resampled.horizontalCount))
      std::abort();
    if (!std::isfinite(iesProfileFlux(resampled))) std::abort();
    (void)packIesProfile(resampled);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
