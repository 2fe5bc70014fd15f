/*
 * Turns the bytes of an image file into four-channel pixels, 8-bit or linear float. The path's
 * extension only picks a route: the TGA reader, a refusal, or the platform decoder, which goes by
 * the bytes themselves. On that last route the size is checked before any pixel is decoded, and
 * the samples are then converted to the one layout that isFloat announces.
 */
#include "textures/source_image.h"

#include <algorithm>
#include <cmath>

#include "platform/imaging.h"
#include "platform/text.h"
#include "textures/encode_driver.h"

namespace texsvc {
namespace {
namespace source_image_local {

constexpr std::uint32_t kMaxEdge = 16384;

// A 16-bit sample taken as sRGB-encoded, in linear light.
float linearOf16(std::uint16_t v) {
  // The sRGB curve: a straight line near black, a power above it. The sample 32768 gives x of
  // about 0.5 and a result of about 0.214.
  const double x = v / 65535.0;
  return static_cast<float>(x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
}

}  // namespace source_image_local
}  // namespace

bool decodeSourceImage(const std::filesystem::path& sourcePath, std::string_view bytes, SourceImage& image,
                       std::string& reason, bool hdr) {
  const std::string name = sourcePath.filename().string();
  // The last dot counts: "a.b.TGA" gives ".TGA", folded for the comparisons but kept as written
  // for the reason. A name without a dot goes to the platform decoder.
  const std::size_t dot = name.rfind('.');
  const std::string written = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string extension = platform::asciiFold(written);
  // With hdr set a TGA file goes past this line, because the TGA reader yields 8-bit pixels only.
  if (extension == ".tga" && !hdr) return decodeTga(bytes, image, reason);
  if (extension == ".exr" || extension == ".hdr") {
    reason = "no built-in decoder for " + written;
    return false;
  }
  return decodeWithWic(bytes, image, hdr, reason);
}

bool decodeWithWic(std::string_view bytes, SourceImage& image, bool floatOutput, std::string& reason) {
  if (platform::detectImageFormat(bytes) == platform::ImageFormat::unknown) {
    reason = "unsupported image format";
    return false;
  }
  platform::ImageInfo info;
  try {
    info = platform::readImageInfo(bytes);
  } catch (const platform::ImageError&) {
    reason = "unsupported image format";
    return false;
  }
  if (info.width == 0 || info.height == 0 || info.width > source_image_local::kMaxEdge || info.height > source_image_local::kMaxEdge) {
    reason = "bad image size";
    return false;
  }
  platform::DecodedImage decoded;
  try {
    platform::DecodeOptions options;
    options.maxWidth = source_image_local::kMaxEdge;
    options.maxHeight = source_image_local::kMaxEdge;
    options.maxPixels = std::uint64_t{source_image_local::kMaxEdge} * source_image_local::kMaxEdge;
    options.sixteenBit = floatOutput;
    // Float samples are accepted for both outputs, so each branch below has to handle 32 bits per
    // channel.
    options.floatSamples = true;
    decoded = platform::decodeImage(bytes, options);
  } catch (const platform::ImageError&) {
    reason = "wic: copy";
    return false;
  }

  const std::size_t values = static_cast<std::size_t>(decoded.width) * decoded.height * 4;
  // The image is first written here, so a failed decode leaves the caller's image as it was.
  image.width = decoded.width;
  image.height = decoded.height;
  image.isFloat = floatOutput;
  if (floatOutput) {
    image.pixels8.clear();
    image.pixelsFloat.resize(values);
    if (decoded.bitsPerChannel == 32) {
      std::copy_n(decoded.samples32(), values, image.pixelsFloat.begin());
    } else {
      const std::uint16_t* in = decoded.samples16();
      for (std::size_t i = 0; i < values; ++i)
        image.pixelsFloat[i] = i % 4 == 3 ? static_cast<float>(in[i] / 65535.0) : source_image_local::linearOf16(in[i]);
    }
  } else {
    image.pixelsFloat.clear();
    if (decoded.bitsPerChannel == 32) {
      // Float samples are linear light: encoded as sRGB bytes, alpha scaled.
      const float* in = decoded.samples32();
      image.pixels8.resize(values);
      for (std::size_t i = 0; i < values; ++i) {
        // The comparisons are ordered so that a NaN fails the first one and becomes 0; 1.5 becomes
        // 1.
        const float v = in[i] > 0.0f ? (in[i] < 1.0f ? in[i] : 1.0f) : 0.0f;
        image.pixels8[i] = i % 4 == 3 ? static_cast<std::uint8_t>(std::nearbyint(v * 255.0f)) : linearToSrgb8(v);
      }
    } else {
      image.pixels8 = std::move(decoded.pixels);
    }
  }
  return true;
}

}  // namespace texsvc
