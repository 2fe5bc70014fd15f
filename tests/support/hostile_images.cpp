/*
 * Produces image bytes whose declared size far exceeds their data, and reads the process's memory
 * use. The JPEG is a real encoded picture patched in memory; the TIFF goes through a temporary
 * file, which is read back and removed.
 */
#include "support/hostile_images.h"

#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/imaging.h"
#include "platform/text.h"

namespace testsupport {

std::string tinyHugeJpeg() {
  const std::vector<std::uint8_t> grey(16 * 16 * 4, 200);
  platform::EncodeOptions o;
  o.format = platform::ImageFormat::jpeg;
  std::string jpeg = platform::encodeImage({16, 16, platform::PixelLayout::rgba8, grey.data(), 0}, o);
  const std::size_t frame = jpeg.find("\xff\xc0");
  if (frame == std::string::npos) throw std::runtime_error("no baseline frame header");
  // After the two marker bytes come a two-byte length and one precision byte, which puts the
  // height at 5 and the width at 7. Bytes 40 00 make 16384.
  for (std::size_t at : {frame + 5, frame + 7}) {  // height, then width, big-endian
    jpeg[at] = static_cast<char>(0x40);
    jpeg[at + 1] = 0;
  }
  return jpeg;
}

std::string tinyHugeTiff() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path path =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("tiny-huge-" + std::to_string(::getpid()) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("cannot write " + path.string());
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16384);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 16384);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // One strip spans all rows, so strip 0 stands for 16384 x 16384 x 3 = 805306368 bytes of pixels.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16384);
  char zeros[] = "\x78\x9c\x63\x60\x60\x00\x00\x00\x03\x00\x01";  // a zlib stream of one zero byte
  // The raw call stores the bytes without running the codec, so they must be compressed already.
  TIFFWriteRawStrip(t, 0, zeros, 11);
  TIFFClose(t);
  std::string bytes = platform::readFile(path);
  std::filesystem::remove(path);
  return bytes;
}

std::uint64_t virtualMemoryBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) != 0) continue;
    std::string digits;
    // "VmSize: 12345 kB" yields 12345, returned as 12641280 bytes.
    for (char c : line) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    std::uint64_t kib = 0;
    return platform::parseUInt(digits, kib) ? kib * 1024 : 0;
  }
  return 0;
}

}  // namespace testsupport
