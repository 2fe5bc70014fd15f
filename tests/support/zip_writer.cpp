/*
 * Builds a ZIP archive in memory, copying each entry's data in unchanged. Adding entries and
 * setting options only records state; build() then makes one pass, appending local headers and
 * data to the output while gathering the matching central headers in a second string. That string
 * and the end records follow the last entry, since they need offsets known only by then. build()
 * changes no member, so it can be repeated after further additions, and writeTo() saves its
 * result.
 */
#include "support/zip_writer.h"

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

// Low byte first whatever the host's byte order, as ZIP requires: 0x0800 becomes 00 08. Bits above
// the low 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::uint32_t crc32Of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // Unsigned, because a sign-extended byte of 0x80 or more would also flip the upper bits of crc.
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

ZipWriter& ZipWriter::add(std::string name, std::string data) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  entries_.push_back(std::move(e));
  return *this;
}

ZipWriter& ZipWriter::add(ZipEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipWriter& ZipWriter::forceZip64(bool on) {
  zip64_ = on;
  return *this;
}

ZipWriter& ZipWriter::comment(std::string text) {
  comment_ = std::move(text);
  return *this;
}

std::string ZipWriter::build() const {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries_) {
    // Taken before the local header is appended, as the central header must point at that header's
    // first byte.
    const std::uint64_t offset = out.size();
    const std::uint64_t size = e.data.size();
    // The same value goes into both headers, so an override disagrees with the data but not
    // between them.
    const std::uint32_t crc = e.crcOverride ? *e.crcOverride : crc32Of(e.data);
    std::string extraLocal, extraCentral;
    if (zip64_) {
      put16(extraLocal, 0x0001);
      put16(extraLocal, 16);
      put64(extraLocal, size);
      put64(extraLocal, size);
      put16(extraCentral, 0x0001);
      put16(extraCentral, 24);
      put64(extraCentral, size);
      put64(extraCentral, size);
      put64(extraCentral, offset);
    }
    // All ones sends the reader to the 64-bit values in the extra field.
    const std::uint32_t size32 = zip64_ ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    // Local header.
    put32(out, 0x04034b50);
    put16(out, zip64_ ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date
    put32(out, crc);
    put32(out, size32);  // compressed
    put32(out, size32);  // uncompressed
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(extraLocal.size()));
    out += e.name;
    out += extraLocal;
    out += e.data;
    // Central header.
    put32(central, 0x02014b50);
    put16(central, zip64_ ? 45 : 20);
    put16(central, zip64_ ? 45 : 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size32);
    put32(central, size32);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extraCentral.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, zip64_ ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += extraCentral;
  }
  const std::uint64_t centralOffset = out.size();
  out += central;
  const std::uint64_t count = entries_.size();
  if (zip64_) {
    const std::uint64_t zip64EndOffset = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, centralOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, zip64EndOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64_ ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, zip64_ ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, zip64_ ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64_ ? 0xFFFFFFFFu : static_cast<std::uint32_t>(centralOffset));
  put16(out, static_cast<std::uint32_t>(comment_.size()));
  out += comment_;
  return out;
}

void ZipWriter::writeTo(const std::filesystem::path& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string data = build();
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open also leaves the stream failed, so this check reports it too.
  if (!f) throw std::runtime_error("cannot write test archive " + path.string());
}

}  // namespace testsupport
