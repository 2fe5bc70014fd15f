// Image decoding by content (PNG, JPEG, TIFF, WebP, BMP): the header reader and the decoder at the
// program's own limits, at 8 and 16 bits per channel.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzsupport::asText(data, size);
  fuzzsupport::expectOnlyRefusals([&] { (void)platform::readImageInfo(bytes); });
  // At the program's own limits: a background plate (16384 pixels a side at most), a cover or logo
  // (decoded for a large screen, 32 million pixels at most), and a small image at 16 bits.
  platform::DecodeOptions plate;
  plate.maxWidth = plate.maxHeight = 16384;
  plate.maxPixels = std::uint64_t{16384} * 16384;
  platform::DecodeOptions cover;
  cover.maxPixels = std::uint64_t{1} << 25;
  cover.shownWidth = 3840;
  cover.shownHeight = 2160;
  platform::DecodeOptions wide;
  wide.maxPixels = std::uint64_t{1} << 22;
  wide.sixteenBit = true;
  for (const platform::DecodeOptions& options : {plate, cover, wide}) {
    fuzzsupport::expectOnlyRefusals([&] {
      const platform::DecodedImage image = platform::decodeImage(bytes, options);
      const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4 * (image.bitsPerChannel / 8);
      if (image.pixels.size() != expected) std::abort();
    });
  }
  return 0;
}
