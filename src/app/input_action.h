#pragma once

// One input action: a request that changes what the player shows, made by the local input, the
// window or an input script, and handed to the action dispatcher.

#include <cstdint>
#include <string>

namespace player {

// The action kinds; the numbers are fixed.
enum InputActionKind : std::int32_t {
  kActionOrbit = 0,
  kActionPan = 1,
  kActionDolly = 2,
  kActionLook = 3,
  kActionFly = 4,
  kActionSpeed = 5,
  kActionHome = 6,
  kActionCamera = 7,
  kActionStepCamera = 8,
  kActionMood = 9,
  kActionQuality = 10,
  kActionResolution = 11,
  kActionFullscreen = 12,
  kActionWalk = 13,
  kActionEyeHeight = 14,
  kActionHelp = 15,
  kActionStrip = 16,
  kActionOpen = 17,
  kActionScreenshot = 18,
  kActionSaveView = 19,
  kActionRenameView = 20,
  kActionDeleteView = 21,
  kActionExportViews = 22,
  kActionFocalLength = 23,
  kActionVerticalCorrection = 24,
  kActionVideo = 25,
  kActionVideoAdd = 26,
  kActionVideoRemove = 27,
  kActionVideoMove = 28,
  kActionVideoDuration = 29,
  kActionVideoClear = 30,
  kActionVideoPlay = 31,
  kActionVideoExport = 32,
  kActionVideoCancel = 33,
  kActionSun = 34,
  kActionQuit = 35,
};

inline constexpr std::int32_t kInputActionKindCount = 36;

struct InputAction {
  std::int32_t kind = kActionHome;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 0.0f;
  // An index, a mode or a switch; for a switch a negative value toggles, 1 switches on and any
  // other value switches off.
  std::int32_t amount = -1;
  std::string text;              // a name or a path
  const char* source = "local";  // "local", "ui" or "script": a static text, compared by content
};

// The kind's name ("orbit", "step-camera", ...); "quit" for every kind outside 0..34. Never null.
const char* inputActionName(std::int32_t kind);

// The wanted state of a switch argument: the opposite of current for a negative amount, on for 1,
// off for any other value.
inline bool switchState(std::int32_t amount, bool current) { return amount < 0 ? !current : amount == 1; }

}  // namespace player
