#pragma once

// The NEE visibility cache's settings. The passes are not built in this version: they never run.

struct NeeVisibilitySettings {
  bool enabled = true;
};

// The settings the renderer keeps for its life (the defaults).
NeeVisibilitySettings readNeeVisibilitySettings();
