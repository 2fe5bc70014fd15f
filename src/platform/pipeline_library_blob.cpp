/*
 * Turns a map of named entries into one byte string and back. Reading takes two steps: readHeader
 * checks the magic and stores in entriesAt where the entry count begins, and readEntries continues
 * from there on the same blob. Both readers move an offset through the blob and compare each
 * length with the bytes left before using it, so a truncated blob ends in false.
 */
#include "platform/pipeline_library_blob.h"

#include <cstring>

namespace platform::pipeline_blob {
namespace {
namespace pipeline_library_blob_local {

constexpr char kMagic[4] = {'H', 'P', 'L', '1'};

// Appends the lowest byte first, whatever the machine's byte order: 0x0102 in 2 bytes becomes 02
// 01. The value must fit, since higher bits are dropped.
void putWord(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

bool getWord(const unsigned char* data, std::size_t size, std::size_t& at, std::uint64_t& v, int bytes) {
  // Comparing with the remainder avoids an overflowing at + bytes, but needs at <= size on entry.
  // On failure at stays where it was.
  if (size - at < static_cast<std::size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{data[at + i]} << (8 * i);
  at += bytes;
  return true;
}

bool getBytes(const unsigned char* data, std::size_t size, std::size_t& at, std::vector<unsigned char>& out) {
  std::uint64_t n = 0;
  // The length is checked before assign, so a damaged one cannot cause a huge allocation or a read
  // past the end.
  if (!getWord(data, size, at, n, 4) || size - at < n) return false;
  out.assign(data + at, data + at + n);
  at += n;
  return true;
}

}  // namespace pipeline_library_blob_local
}  // namespace

std::vector<unsigned char> write(std::uint64_t luid, std::uint64_t driverVersion, const Entries& entries) {
  std::vector<unsigned char> out(pipeline_library_blob_local::kMagic, pipeline_library_blob_local::kMagic + 4);
  pipeline_library_blob_local::putWord(out, luid, 8);
  pipeline_library_blob_local::putWord(out, driverVersion, 8);
  pipeline_library_blob_local::putWord(out, entries.size(), 4);
  // The map iterates in name order, so equal entries give equal bytes however they were inserted.
  for (const auto& [name, e] : entries) {
    pipeline_library_blob_local::putWord(out, name.size(), 4);
    for (char16_t c : name) pipeline_library_blob_local::putWord(out, c, 2);
    pipeline_library_blob_local::putWord(out, e.bytecode.size(), 4);
    out.insert(out.end(), e.bytecode.begin(), e.bytecode.end());
    pipeline_library_blob_local::putWord(out, e.rootSignature.size(), 4);
    out.insert(out.end(), e.rootSignature.begin(), e.rootSignature.end());
  }
  return out;
}

bool readHeader(const unsigned char* blob, std::size_t size, Header& header) {
  std::size_t at = 4;
  // The size test comes first because memcmp reads 4 bytes. A blob cut inside the header may leave
  // luid already set although the result is false.
  if (size < 4 || std::memcmp(blob, pipeline_library_blob_local::kMagic, 4) != 0 || !pipeline_library_blob_local::getWord(blob, size, at, header.luid, 8) ||
      !pipeline_library_blob_local::getWord(blob, size, at, header.driverVersion, 8))
    return false;
  header.entriesAt = at;
  return true;
}

bool readEntries(const unsigned char* blob, std::size_t size, const Header& header, Entries& entries) {
  std::size_t at = header.entriesAt;
  std::uint64_t count = 0;
  // Without the at > size test, the subtraction in getWord would wrap around for an offset beyond
  // the blob.
  if (at > size || !pipeline_library_blob_local::getWord(blob, size, at, count, 4)) return false;
  // From here on a failure leaves the entries read so far in the map, so callers must go by the
  // result.
  entries.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t units = 0;
    // Dividing the remainder instead of doubling units cannot overflow, and it bounds the reserve
    // below: 5 bytes left allow at most 2 units.
    if (!pipeline_library_blob_local::getWord(blob, size, at, units, 4) || (size - at) / 2 < units) return false;
    std::u16string name;
    name.reserve(units);
    for (std::uint64_t c = 0; c < units; ++c) {
      std::uint64_t unit = 0;
      if (!pipeline_library_blob_local::getWord(blob, size, at, unit, 2)) return false;
      name.push_back(static_cast<char16_t>(unit));
    }
    Entry e;
    if (!pipeline_library_blob_local::getBytes(blob, size, at, e.bytecode) || !pipeline_library_blob_local::getBytes(blob, size, at, e.rootSignature)) return false;
    if (!entries.emplace(std::move(name), std::move(e)).second) return false;
  }
  return at == size;
}

}  // namespace platform::pipeline_blob
