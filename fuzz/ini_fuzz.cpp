// The profile (INI) reader and writer over any file: encodings, sections, keys and values. The input
// is the file; a few fixed lookups (names of the seeds, in other letter cases) and two writes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzzsupport::scratchFolder() / "settings.ini";
  fuzzsupport::writeBytes(file, fuzzsupport::asText(data, size));
  fuzzsupport::expectOnlyRefusals([&] {
    (void)platform::iniFileEncoding(file);
    for (const char* section : {"Player", "storage", ""}) {
      for (const char* key : {"key", "CacheFolder", ""}) (void)platform::iniReadString(file, section, key, "default");
    }
    (void)platform::iniReadString(file, "Player", "Key", "default", 4);
    (void)platform::iniReadUInt(file, "Player", "Count", 7);
    (void)platform::iniWriteString(file, "Player", "Key", "value \xC3\xA9");
    (void)platform::iniWriteString(file, "New section", "Key", "value");
    (void)platform::iniReadString(file, "Player", "Key", "default");
  });
  return 0;
}
