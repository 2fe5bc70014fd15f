// The hand-over record a relaunched player reads at start: reading never fails, a record names a
// snapshot, and its numbers and switch, written back, read the same. (A text value that ends in a
// carriage return loses it on the way back, as the reader takes CR LF line ends: texts are not compared.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "gpu/relaunch_handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzzsupport::scratchFolder() / "gpu-relaunch-player-1.handoff";
  fuzzsupport::writeBytes(file, fuzzsupport::asText(data, size));
  fuzzsupport::expectNoExceptions([&] {
    const std::optional<RelaunchHandoff> record = parseRelaunchHandoff(file);
    if (!record) return;
    if (record->snapshotPath.empty()) std::abort();
    const std::filesystem::path again = fuzzsupport::scratchFolder() / "again.handoff";
    if (!writeRelaunchHandoff(again, *record)) std::abort();
    const std::optional<RelaunchHandoff> back = parseRelaunchHandoff(again);
    if (!back) {
      if (record->snapshotPath.string().back() != '\r') std::abort();
      return;
    }
    if (back->parentProcessId != record->parentProcessId || back->safeMode != record->safeMode ||
        back->attempt != record->attempt) {
      std::abort();
    }
  });
  return 0;
}
