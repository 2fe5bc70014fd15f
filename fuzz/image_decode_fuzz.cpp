// Image decoding by content (PNG, JPEG, TIFF, WebP, BMP): the header reader and the decoder at 8 and
// 16 bits per channel.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzsupport::asText(data, size);
  fuzzsupport::expectOnlyRefusals([&] { (void)platform::readImageInfo(bytes); });
  for (const bool sixteen : {false, true}) {
    platform::DecodeOptions options;
    options.maxPixels = std::uint64_t{1} << 22;
    options.sixteenBit = sixteen;
    fuzzsupport::expectOnlyRefusals([&] {
      const platform::DecodedImage image = platform::decodeImage(bytes, options);
      const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4 * (image.bitsPerChannel / 8);
      if (image.pixels.size() != expected) std::abort();
    });
  }
  return 0;
}
