// The package archive reader over any bytes: the directory, entry lookups, reads and local headers.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "package/zip_reader.h"

// Writes the input to a scratch archive, opens it from disk, then looks up and reads every listed
// entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path archive = fuzzsupport::scratchFolder() / "input.zip";
  fuzzsupport::writeBytes(archive, fuzzsupport::asText(data, size));
  fuzzsupport::expectOnlyRefusals([&] {
    const k3pkg::ZipReader reader(archive);
    (void)k3pkg::startsWithLocalHeader(reader);
    for (const k3pkg::ZipEntry& entry : reader.entries()) {
      // A listed entry must be found by its own name; a duplicate name may return another entry,
      // so only null aborts.
      if (reader.find(entry.name) == nullptr) std::abort();
      // Wrapped separately, so one refused read does not skip readText or later entries.
      fuzzsupport::expectOnlyRefusals([&] { (void)reader.read(entry, 1 << 20); });
      fuzzsupport::expectOnlyRefusals([&] { (void)reader.readText(entry, 1 << 20); });
    }
  });
  return 0;
}
