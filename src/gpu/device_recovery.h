#pragma once

// The device-loss recovery of a running player.

#include <string>

#include "renderer/renderer.h"

namespace player {
class PlayerApp;
}

// The in-process recovery after a lost device: true when it took the case over (a reload started
// or the run was handed to a relaunched copy), false when it declines, and the caller reports the
// error.
bool recoverFromDeviceLoss(player::PlayerApp& app, const std::string& reason);

// True when the viewport denoiser's kernel files are present beside the program.
bool denoiserKernelsPresent();
