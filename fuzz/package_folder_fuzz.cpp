// Opening a package folder whose manifest.json is the input; the folder holds a small package's files.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "package/package_open.h"
#include "fixtures.h"

namespace {

// Opens a package whose manifest is the input. The package files are written once per process, on
// the first call, and each run then replaces only manifest.json before opening it.
std::filesystem::path packageFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path made = fuzzsupport::scratchFolder() / "package";
    fuzzscene::smallPackage().writeFolder(made);
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path folder = packageFolder();
  fuzzsupport::writeBytes(folder / "manifest.json", fuzzsupport::asText(data, size));
  // The same input is opened without and with hash checks.
  for (const bool verify : {false, true}) {
    k3pkg::OpenOptions options;
    options.cacheFolder = fuzzsupport::scratchFolder() / "cache";
    options.verifyHashes = verify;
    fuzzsupport::expectOnlyRefusals([&] { (void)k3pkg::openPackage(folder / "manifest.json", options); });
  }
  // Opens by folder instead of by manifest path, leaving verifyHashes at its default.
  k3pkg::OpenOptions options;
  options.cacheFolder = fuzzsupport::scratchFolder() / "cache";
  fuzzsupport::expectOnlyRefusals([&] { (void)k3pkg::openPackage(folder, options); });
  return 0;
}
