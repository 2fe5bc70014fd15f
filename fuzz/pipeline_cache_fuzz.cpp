// The pipeline cache file as the device reads it: a refusal is a false result, and the entries of
// an accepted file, written back, read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/pipeline_library_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace blob = platform::pipeline_blob;
  blob::Header header;
  if (!blob::readHeader(data, size, header)) return 0;
  if (header.entriesAt > size) std::abort();
  blob::Entries entries;
  if (!blob::readEntries(data, size, header, entries)) return 0;
  const std::vector<unsigned char> back = blob::write(header.luid, header.driverVersion, entries);
  blob::Header again;
  blob::Entries reread;
  if (!blob::readHeader(back.data(), back.size(), again) || !blob::readEntries(back.data(), back.size(), again, reread) ||
      reread != entries || again.luid != header.luid || again.driverVersion != header.driverVersion) {
    std::abort();
  }
  return 0;
}
