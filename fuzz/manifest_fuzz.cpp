// The package manifest parser.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "package/manifest.h"

// Parses the input as a package manifest and lets expectOnlyRefusals judge what the parser throws.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::expectOnlyRefusals([&] { (void)k3pkg::parseManifest(fuzzsupport::asText(data, size)); });
  return 0;
}
