// The saved-views file, and writing back what was read.
#include <cstddef>
#include <cstdint>

#include "documents/saved_views.h"
#include "fuzz_support.h"
#include "platform/json.h"

// Parses the input, formats the result and parses that text again, with malformed JSON caught
// inside so that it ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::expectOnlyRefusals([&] {
    try {
      const SavedViewsFile file = parseSavedViews(fuzzsupport::asText(data, size));
      (void)parseSavedViews(formatSavedViews(file));
    } catch (const platform::JsonError&) {
    }
  });
  return 0;
}
