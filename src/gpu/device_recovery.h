#pragma once

// The device-loss recovery of a running player and the adaptive-quality settings of the run.

#include <string>

#include "renderer/renderer.h"

namespace player {
class PlayerApp;
}

// The in-process recovery after a lost device: true when it took the case over (a reload started
// or the run was handed to a relaunched copy), false when it declines, and the caller reports the
// error.
bool recoverFromDeviceLoss(player::PlayerApp& app, const std::string& reason);

// The adaptive-quality settings, read once per run.
AdaptiveSettings readAdaptiveSettings();

// True when the viewport denoiser's kernel files are present beside the program.
bool denoiserKernelsPresent();
