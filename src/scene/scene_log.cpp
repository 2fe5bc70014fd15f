/*
 * Copies the text to append its newline, so both leave in one write.
 */
#include "scene/scene_log.h"

#include <iostream>

namespace scene_log {

void line(const std::string& text) {
  std::string withEnd = text;
  withEnd += '\n';
  std::cout.write(withEnd.data(), static_cast<std::streamsize>(withEnd.size()));
  std::cout.flush();
}

}  // namespace scene_log
