#pragma once

// The settings of the energy correction of the reconstruction denoiser's output. The passes are not
// built in this version: nothing is ever recorded.

struct RrEnergySettings {
  bool enabled = true;
  bool depthMatch = true;
};

// The settings the renderer keeps for its life (the defaults).
RrEnergySettings readRrEnergySettings();
