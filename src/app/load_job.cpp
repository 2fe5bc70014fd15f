/*
 * Formats unpack progress and stores text and fraction under one lock, so a reader holding the
 * job's mutex never sees them from two different reports.
 */
#include "app/load_job.h"

#include "platform/text.h"

namespace player {

void storeLoadProgress(LoadJob& job, const std::string& text, double fraction) {
  std::lock_guard<std::mutex> lock(job.mutex);
  job.progressText = text;
  job.progressFraction = fraction;
}

std::string unpackProgressText(std::uint64_t doneBytes, std::uint64_t totalBytes) {
  // Shifting by 20 rounds down: 1572864 bytes show as 1.
  return "Unpacking project  " + platform::formatUInt(doneBytes >> 20) + " / " + platform::formatUInt(totalBytes >> 20) +
         " MB";
}

void reportUnpackProgress(LoadJob& job, std::uint64_t doneBytes, std::uint64_t totalBytes) {
  const double fraction =
      totalBytes == 0 ? -1.0 : static_cast<double>(doneBytes) / static_cast<double>(totalBytes);
  storeLoadProgress(job, unpackProgressText(doneBytes, totalBytes), fraction);
}

}  // namespace player
