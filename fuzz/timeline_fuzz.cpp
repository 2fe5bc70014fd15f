// The timeline document of a project's animation, with its host animation.
#include <cstddef>
#include <cstdint>

#include "timeline/timeline_reader.h"
#include "fuzz_support.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::expectOnlyRefusals([&] {
    try {
      (void)readTimeline(fuzzsupport::asText(data, size));
    } catch (const platform::JsonError&) {
    }
  });
  return 0;
}
