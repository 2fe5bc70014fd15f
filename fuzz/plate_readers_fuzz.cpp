// The background plate's own readers, Radiance HDR and PFM, on the bytes of a file. The first byte picks
// the reader. A refusal is a std::runtime_error; an image that comes back must hold exactly its pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "fuzz_support.h"
#include "renderer/plate_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzzsupport::asText(data + 1, size - 1);
  try {
    const PlateImage image = (data[0] & 1) ? readPfm(bytes, "plate.pfm") : readRadianceHdr(bytes, "plate.hdr");
    if (image.width < 1 || image.height < 1 || image.width > kMaxPlateSide || image.height > kMaxPlateSide) std::abort();
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
      std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
