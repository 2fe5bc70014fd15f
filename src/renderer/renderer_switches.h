#pragma once

// The tuning switches of the renderer: environment variables read once, by the constructor, into one
// record. Four reading rules; a switch looks only at the first character of its value, a number is
// clamped and never rejected. A value longer than its read buffer (three characters for switches,
// fifteen for numbers) keeps the default, as an unset one does.

#include <cstdint>
#include <string_view>

namespace renderer_switches {

// On unless set with "0" as its first character.
bool offSwitch(std::string_view name);
// Off unless set with "1" as its first character.
bool onSwitch(std::string_view name);
// On only for the exact value "1".
bool exactSwitch(std::string_view name);
// The first character of the value (0 when unset).
char firstCharacter(std::string_view name);
// A decimal number (leading blanks, sign, fraction and exponent); a text that is no number gives 0.
float numberFloat(std::string_view name, float defaultValue);
// A decimal integer (leading blanks, sign, digits); a text that is no number gives 0.
std::int64_t numberInt(std::string_view name, std::int64_t defaultValue);
// How many times 2 << i (i = 0, 1, ...) stays at most the value, stopping at 31: floor(log2(v)) for v
// of 2 or more, else 0.
std::uint32_t powerOfTwoExponent(std::int64_t value);

}  // namespace renderer_switches

// The settings of the separate fog pass, in this order.
struct FogPassSettings {
  std::uint32_t blockExponent = 2;   // block 2^e pixels, e in 0..3
  std::uint32_t coarseExponent = 6;  // grid 2^e, e in 1..7
  std::uint32_t depth = 0;           // 0..15
  std::uint32_t samples = 2;         // 0..3
  bool secondaryPaths = true;
  bool throughGlass = false;
};

// HALVANE_FOG_PASS_BLOCK, _COARSE, _DEPTH, _SAMPLES, _PATHS and _GLASS over the defaults.
FogPassSettings readFogPassSettings();

// The renderer's tuning switches, as the environment sets them when the renderer is made; the frame
// only reads them.
struct TuningSwitches {
  bool dlssGlassGuides = true;
  float idleFrameMs = 24.0f;
  float idleFrameSettledMs = 64.0f;
  bool hqBands = true;
  bool hqBandsForced = false;
  bool idleTwoStage = false;
  bool idleEnterStreaming = false;
  bool softTextureArrival = true;  // HALVANE_STREAM_SOFT_ARRIVAL
  bool idleFinalDepth = true;
  bool fogPass = false;
  FogPassSettings fogPassSettings;
  bool liveHistory = true;
  std::uint32_t fogInteractiveLevel = 3;
  bool restFinalDepth = true;
  bool rrEnergyRest = false;
  bool navFinalDepth = false;
  bool navLightCache = false;
  bool idleNeeVisibility = true;

  // The switches the environment sets now.
  static TuningSwitches read();
};

// HALVANE_ASSET_TIMING begins with "1"; read once per process, the first time it is asked.
bool rendererTimingEnabled();
