#pragma once

// The state of a running MP4 export of the camera path. It exists exactly while an export runs;
// destroying it abandons the unfinished file.

#include <chrono>
#include <cstdint>
#include <string>

#include "timeline/timeline.h"
#include "platform/video.h"

struct VideoExportState {
  platform::Mp4Writer writer;     // the open MP4 file
  Timeline timeline;              // the path as built at the start
  std::int64_t frame = 0;         // index of the frame being made
  std::int64_t frames = 0;        // frame count of the timeline
  std::int32_t samplesPerFrame = 8;
  std::int32_t waits = 0;         // export steps spent on the current frame
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::string path;               // the output file
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point lastProgress{};
};
