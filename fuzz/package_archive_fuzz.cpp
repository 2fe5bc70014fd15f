// Opening a package archive: manifest, verification and unpacking into a package cache of its own.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "package/package_open.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path root = fuzzsupport::scratchFolder();
  const std::filesystem::path archive = root / "input.halvane";
  fuzzsupport::writeBytes(archive, fuzzsupport::asText(data, size));
  for (const bool verify : {false, true}) {
    std::filesystem::remove_all(root / "cache");
    k3pkg::OpenOptions options;
    options.cacheFolder = root / "cache";
    options.verifyHashes = verify;
    fuzzsupport::expectOnlyRefusals([&] { (void)k3pkg::openPackage(archive, options); });
  }
  return 0;
}
