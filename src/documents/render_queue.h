#pragma once

// The project's render queue: final-render jobs in the order the studio listed them.

#include <filesystem>
#include <string>
#include <vector>

#include "documents/render_outputs.h"

struct RenderQueueEntry {
  std::string name;  // 1..128 UTF-16 units
  RenderJob job;
  std::string statusText = "Ready";
  std::filesystem::path sequencePath;  // empty unless the job has a sequence
  bool enabled = true;
};

inline constexpr std::size_t kMaxRenderQueueJobs = 256;
