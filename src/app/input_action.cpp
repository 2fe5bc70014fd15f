/*
 * Maps an action kind to its name by indexing a table laid out in the order of the enum values.
 */
#include "app/input_action.h"

namespace player {

const char* inputActionName(std::int32_t kind) {
  static constexpr const char* kNames[] = {
      "orbit",       "pan",          "dolly",        "look",           "fly",         "speed",
      "home",        "camera",       "step-camera",  "mood",           "quality",     "resolution",
      "fullscreen",  "walk",         "eye-height",   "help",           "strip",       "open",
      "screenshot",  "save-view",    "rename-view",  "delete-view",    "export-views", "focal-length",
      "vertical-correction", "video", "video-add",   "video-remove",   "video-move",  "video-duration",
      "video-clear", "video-play",   "video-export", "video-cancel",   "sun",
  };
  // Catches a table whose length does not match the kinds up to kActionSun, but not names in the
  // wrong order.
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == kActionSun + 1);
  if (kind < 0 || kind > kActionSun) return "quit";
  return kNames[kind];
}

}  // namespace player
