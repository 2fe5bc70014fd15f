#pragma once

// One log line of the scene loader: written to the standard output in one insertion and flushed.

#include <string>

namespace scene_log {

void line(const std::string& text);

}  // namespace scene_log
