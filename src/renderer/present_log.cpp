/*
 * Keeps recent presents in a ring and judges whether each one shows an image older than the
 * camera. Each present is stored before it is judged, so the dump also holds those that were not
 * stale, and both use poseContent for the verdict.
 */
#include "renderer/present_log.h"

#include "platform/text.h"

// During a blend the older of the two contents counts: from 7 to 9 at t 0.5 gives 7.
std::uint64_t poseContent(std::uint64_t from, std::uint64_t to, float t) { return t < 1.0f && from < to ? from : to; }

bool PresentLog::record(double nowMs, const char* what, const PresentPose& pose, std::uint64_t camera,
                        double cameraChangeMs, std::string& message, std::int32_t limit) {
  message.clear();
  // The running count picks the slot, so the 33rd present overwrites the first. Only the pointer
  // of what is kept, so its text must outlive the entry.
  entries[written % kEntries] = Entry{nowMs, what, pose.from, pose.to, pose.t, camera};
  ++written;
  const std::uint64_t content = poseContent(pose.from, pose.to, pose.t);
  // A camera generation of 0 switches the test off. A present that is not stale ends the run but
  // leaves the total.
  if (camera == 0 || content >= camera) {
    staleRun = 0;
    return false;
  }
  if (staleRun == 0) runStartMs = nowMs;
  ++staleTotal;
  ++staleRun;
  // The window restarts at the first stale present at least 1000 ms after the last start. Presents
  // over the limit still count and return true, only without a message.
  if (nowMs - windowStartMs >= 1000.0) {
    windowStartMs = nowMs;
    messagesInWindow = 0;
  }
  if (messagesInWindow < limit) {
    ++messagesInWindow;
    message = std::string("PRESENT STALE what=") + what + " content=" + platform::formatUInt(content);
    if (pose.t < 1.0f) {
      message += " blend_t=" + platform::formatGeneral(pose.t) + " from=" + platform::formatUInt(pose.from) +
                 " to=" + platform::formatUInt(pose.to);
    }
    message += " camera=" + platform::formatUInt(camera) + " behind=" + platform::formatUInt(camera - content) +
               " since_camera_ms=" + platform::formatInt(static_cast<std::int64_t>(nowMs - cameraChangeMs)) +
               " run=" + platform::formatUInt(staleRun) + " total=" + platform::formatUInt(staleTotal);
  }
  return true;
}

std::string PresentLog::dump(double nowMs) const {
  std::string text;
  const std::uint64_t count = written < kEntries ? written : kEntries;
  // After 40 presents this walks numbers 8 to 39, which are slots 8 to 31 and then 0 to 7.
  for (std::uint64_t i = written - count; i < written; ++i) {
    const Entry& e = entries[i % kEntries];
    text += "PRESENT LOG age_ms=" + platform::formatInt(static_cast<std::int64_t>(nowMs - e.timeMs)) +
            " what=" + e.what + " to=" + platform::formatUInt(e.to);
    if (e.t < 1.0f) text += " from=" + platform::formatUInt(e.from) + " t=" + platform::formatGeneral(e.t);
    text += " camera=" + platform::formatUInt(e.camera);
    if (e.camera != 0 && poseContent(e.from, e.to, e.t) < e.camera) text += " STALE";
    text += "\n";
  }
  return text;
}
