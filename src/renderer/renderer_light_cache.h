#pragma once

// The light cache's settings. The pass itself is not built in this version: the cache stays off and the
// frame traces with the ordinary kernels.

struct LightCacheSettings {
  bool viewportEnabled = false;
  bool finalsEnabled = false;
};

// The settings the renderer keeps for its life (the defaults: off).
LightCacheSettings readLightCacheSettings();
