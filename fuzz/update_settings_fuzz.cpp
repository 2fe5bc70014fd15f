// The updater's settings file update.ini: reading never fails, whatever the file holds, and what it
// read can be written back.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "update/update_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path folder = fuzzsupport::scratchFolder() / "update-settings";
  fuzzsupport::writeBytes(folder / "update.ini", fuzzsupport::asText(data, size));
  fuzzsupport::expectNoExceptions([&] {
    const halvane_update::Settings settings = halvane_update::readSettings(folder);
    halvane_update::writeSettings(folder, settings);
    (void)halvane_update::readSettings(folder);
  });
  return 0;
}
