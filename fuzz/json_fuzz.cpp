// The JSON layer: parsing, and writing back what was read. Its own JsonError is the only refusal;
// any other exception leaving it is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzsupport::asText(data, size);
  try {
    const platform::Json value = platform::parseJson(text);
    const std::string written = platform::serializeJson(value);
    if (platform::parseJson(written) != value) std::abort();  // what is written reads back the same
    (void)platform::serializeJsonPretty(value);
  } catch (const platform::JsonError&) {
  }
  for (auto parse : {platform::parseJsonObject, platform::parseJsonArray}) {
    try {
      (void)parse(text);
    } catch (const platform::JsonError&) {
    }
  }
  return 0;
}
