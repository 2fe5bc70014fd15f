#pragma once

// The state of a running MP4 export of the camera path. It exists exactly while an export runs.

#include <cstdint>

#include "animation/timeline.h"

struct VideoExportState {
  Timeline timeline;        // the path as built at the start
  std::int64_t frame = 0;   // index of the frame being made
  std::int32_t waits = 0;   // export steps spent on the current frame
};
