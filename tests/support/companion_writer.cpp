/*
 * Writes the magic and three little-endian words, then the payload and zero padding; count and
 * size go in as given, whether or not they match the payload.
 */
#include "support/companion_writer.h"

#include "support/byte_writer.h"

namespace testsupport {

std::string buildCompanion(const std::string& magic, std::uint32_t count, std::uint32_t size, std::uint32_t checksum,
                           const std::vector<std::uint32_t>& payloadWords, std::size_t extraBytes) {
  ByteWriter w;
  w.bytes(magic.substr(0, 4)).u32(count).u32(size).u32(checksum);
  for (std::uint32_t word : payloadWords) w.u32(word);
  w.zeros(extraBytes);
  return w.str();
}

}  // namespace testsupport
