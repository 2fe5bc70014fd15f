#pragma once

// The image file readers of the background plate, the post images and the watermark: each turns a
// file into linear floating-point RGBA. The extension picks the reader: Radiance HDR and PFM are read
// here, EXR files are converted once to a cached PFM by a Python child process, and every other file
// goes through the imaging component. Every failure is a std::runtime_error with a full-sentence
// message; nothing is logged here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct PlateImage {
  std::int32_t width = 0;   // 1..16384
  std::int32_t height = 0;  // 1..16384
  // width x height x 4 floats, rows top to bottom, red, green, blue, alpha; linear colour, alpha 0..1.
  std::vector<float> pixels;
};

// The longest side a plate may have.
inline constexpr std::int32_t kMaxPlateSide = 16384;

PlateImage loadBackgroundPlate(const std::filesystem::path& path);

PlateImage readRadianceHdr(const std::filesystem::path& path);
PlateImage readPfm(const std::filesystem::path& path);
PlateImage decodeWicImage(const std::filesystem::path& path);
PlateImage convertExrPlate(const std::filesystem::path& path);

// The same readers on the bytes of a file; name is the file name the messages give.
PlateImage readRadianceHdr(std::string_view bytes, std::string_view name);
PlateImage readPfm(std::string_view bytes, std::string_view name);

// How the EXR conversion runs. The defaults are the program's own; tests shorten the time limit and
// point the base folder at their own converter scripts.
struct ExrConverterSettings {
  // The folder in which the interpreter and the converter module are looked for; empty: the
  // program's folder.
  std::filesystem::path baseFolder;
  // A converter still running after this long is killed and the conversion fails.
  std::chrono::milliseconds timeLimit{120000};
};
ExrConverterSettings& exrConverterSettings();

// The converter's cache file name of an EXR path: "plate-" + 16 lower-case hex digits + ".pfm".
std::string exrCacheFileName(const std::filesystem::path& path);
