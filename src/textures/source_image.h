#pragma once

// Source images of the texture service's bitmaps: decoded from the bytes of their files, by the
// own TGA reader or by the platform's image decoders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace texsvc {

struct SourceImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels8;  // red, green, blue, alpha; rows from the top
  std::vector<float> pixelsFloat;     // the same, as floats in linear light
  bool isFloat = false;               // which of the two holds the image
};

// Chooses the decoder by the path's extension and the hdr flag (true for an "hdr" bitmap, which
// wants float pixels). False with a reason when the file cannot be decoded.
bool decodeSourceImage(const std::filesystem::path& sourcePath, std::string_view bytes, SourceImage& image,
                       std::string& reason, bool hdr);

// True-colour and grey TGA files, plain or run-length; 8-bit output.
bool decodeTga(std::string_view bytes, SourceImage& image, std::string& reason);

// PNG, JPEG, TIFF, WebP and BMP, told by the bytes. With floatOutput the pixels are linear-light
// floats (integer samples count as sRGB-encoded; float TIFF samples pass unchanged), else 8-bit.
bool decodeWithWic(std::string_view bytes, SourceImage& image, bool floatOutput, std::string& reason);

}  // namespace texsvc
