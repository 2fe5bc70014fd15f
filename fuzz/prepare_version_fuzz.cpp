// The prepared-data stamp prepare-version.json of a scene folder: its check never throws, whatever
// the stamp holds, and its log line is always made.
#include <cstddef>
#include <cstdint>

#include "app/prepare_version.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path folder = fuzzsupport::scratchFolder() / "prepared";
  static const bool made = [&] {
    for (const char* file : {"scene.olr", "materials.bin", "lights.bin", "environment.bin"})
      fuzzsupport::writeBytes(folder / file, "x");
    return true;
  }();
  (void)made;
  fuzzsupport::writeBytes(folder / player::kPrepareVersionFileName, fuzzsupport::asText(data, size));
  fuzzsupport::expectNoExceptions([&] {
    const player::PrepareVersionStatus status = player::checkPrepareVersion(folder);
    (void)player::prepareVersionLogLine(status);
  });
  return 0;
}
