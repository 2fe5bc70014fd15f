#pragma once

// The video panel's actions on the camera path: the path is a list of camera-strip positions with a
// duration each, edited, previewed and exported through these actions.

#include <cstddef>

#include "app/input_action.h"

namespace player {

class PlayerApp;

// The most stops a camera path holds.
inline constexpr std::size_t kMaxPathStops = 32;
// The duration a new stop gets, and the range edits are held to, in seconds.
inline constexpr float kNewStopSeconds = 3.0f;
inline constexpr double kMinStopSeconds = 0.5;
inline constexpr double kMaxStopSeconds = 30.0;

// Carries out one of the kinds video to video-cancel; the dispatcher's gates have passed.
void dispatchCameraPathAction(PlayerApp& app, const InputAction& action, bool sceneShown);

}  // namespace player
