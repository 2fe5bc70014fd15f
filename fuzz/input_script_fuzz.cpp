// The input script parser (--input-script).
#include <cstddef>
#include <cstdint>

#include "app/scripted_input_source.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::expectOnlyRefusals([&] {
    std::vector<player::ScriptEntry> entries = player::parseInputScript(fuzzsupport::asText(data, size));
    // Release the whole script in a few steps of its clock.
    player::ScriptedInputSource source(std::move(entries));
    std::vector<player::InputAction> out;
    for (int i = 0; i < 8; ++i) source.poll(0.5, out);
  });
  return 0;
}
