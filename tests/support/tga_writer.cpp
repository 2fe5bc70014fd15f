/*
 * Assembles a TGA file in memory: an 18-byte header, then the image id and pixel bytes unchanged,
 * with no check that they match the header.
 */
#include "support/tga_writer.h"

namespace testsupport {

std::string tgaFile(const TgaSpec& spec) {
  std::string bytes(18, '\0');
  bytes[0] = static_cast<char>(spec.imageIdLength >= 0 ? spec.imageIdLength : static_cast<int>(spec.imageId.size()));
  bytes[1] = static_cast<char>(spec.colourMapType);
  bytes[2] = static_cast<char>(spec.type);
  // Sizes are stored low byte first: a width of 300 gives 0x2C, then 0x01.
  bytes[12] = static_cast<char>(spec.width & 0xFF);
  bytes[13] = static_cast<char>(spec.width >> 8);
  bytes[14] = static_cast<char>(spec.height & 0xFF);
  bytes[15] = static_cast<char>(spec.height >> 8);
  bytes[16] = static_cast<char>(spec.depth);
  bytes[17] = static_cast<char>(spec.descriptor);
  bytes += spec.imageId;
  bytes.append(spec.pixels.begin(), spec.pixels.end());
  return bytes;
}

}  // namespace testsupport
