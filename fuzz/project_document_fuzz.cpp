// The studio project document.
#include <cstddef>
#include <cstdint>

#include "documents/project_document.h"
#include "fuzz_support.h"
#include "platform/json.h"

// Parses the input as a studio project; a JsonError counts as a normal refusal here, while other
// exceptions are left to expectOnlyRefusals. The path is passed along but not written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzzsupport::scratchFolder() / "project.json";
  fuzzsupport::expectOnlyRefusals([&] {
    try {
      (void)parseStudioProject(fuzzsupport::asText(data, size), path);
    } catch (const platform::JsonError&) {
    }
  });
  return 0;
}
