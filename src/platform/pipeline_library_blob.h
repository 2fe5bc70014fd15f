#pragma once

// The serialised form of a pipeline library: "HPL1", the adapter LUID and driver version (8 bytes
// each), the entry count, then per entry its name (UTF-16 units), its kernel bytes and its
// root-signature bytes, each with a 32-bit length; all little-endian. The device checks the adapter
// and the driver; this file only writes and reads the bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform::pipeline_blob {

struct Entry {
  std::vector<unsigned char> bytecode;
  std::vector<unsigned char> rootSignature;
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::u16string, Entry>;

struct Header {
  std::uint64_t luid = 0;
  std::uint64_t driverVersion = 0;
  std::size_t entriesAt = 0;  // where the entry count starts
};

std::vector<unsigned char> write(std::uint64_t luid, std::uint64_t driverVersion, const Entries& entries);
// The magic, LUID and driver version; false when the blob is too short or not a library.
bool readHeader(const unsigned char* blob, std::size_t size, Header& header);
// The entries after the header; false when a length runs past the end, a name repeats or bytes are left.
bool readEntries(const unsigned char* blob, std::size_t size, const Header& header, Entries& entries);

}  // namespace platform::pipeline_blob
