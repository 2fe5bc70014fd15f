#pragma once

// Process-wide switches read once from the environment when the program starts, and the shared
// status text of the denoiser set-up.

#include <string>

namespace player {

struct StartupSwitches {
  int deepNeeMovingLevel = 1;   // HALVANE_DEEP_NEE_MOVING: deep next-event estimation while the camera moves
  int deepNeeLevel = 0;         // HALVANE_DEEP_NEE: deep next-event estimation at rest
  bool bcEncoderAvx2 = false;   // the block-compression encoder may use AVX2 (off with HALVANE_BC_SCALAR=1...)
};

// Reads the switches from the environment as it is now.
StartupSwitches readStartupSwitches();

// The switches as the process started; read once.
const StartupSwitches& startupSwitches();

// The DLSS Ray Reconstruction status text; the denoiser set-up replaces it.
std::string dlssRayReconstructionStatus();
void setDlssRayReconstructionStatus(std::string text);

}  // namespace player
