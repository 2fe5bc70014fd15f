// TGA source images of the texture service. A refusal is a false result with a reason; an accepted
// image holds width x height pixels of four bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "textures/source_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  texsvc::SourceImage image;
  std::string reason;
  if (texsvc::decodeTga(fuzzsupport::asText(data, size), image, reason)) {
    if (image.width == 0 || image.height == 0 || image.isFloat || !reason.empty()) std::abort();
    if (image.pixels8.size() != std::size_t{image.width} * image.height * 4) std::abort();
  } else if (reason.rfind("tga: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
