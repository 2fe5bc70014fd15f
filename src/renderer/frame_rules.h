#pragma once

// The small rules of the frame that depend only on their arguments: camera comparison, the frame time
// step, sub-pixel jitter, idle band counts, the fog settings hash, light candidate counts, the fog
// mode and word, trace sizes and the band split of a high-quality trace.

#include <array>
#include <cstdint>
#include <vector>

struct CameraState;
struct LightingSettings;

// Field by field: the sixteen floats equal and ordered (a NaN makes them differ) and the flag.
bool sameCameraState(const CameraState& a, const CameraState& b);

// The time step of a frame in ms: 16.6 on the first frame, else the time since the last one within 1..250.
double frameTimeStepMs(bool firstFrame, double sinceLastMs);

// The radical inverse of i in the base (0 <= result < 1).
float radicalInverse(std::uint32_t i, std::uint32_t base);
// The sub-pixel jitter of a jitter index: Halton (2, 3) of index - 1, less 0.5; (0, 0) up to index 1.
std::array<float, 2> haltonJitter(std::int32_t jitterIndex);

// The band count of an idle pass: the sample cost over the budget rounded up (at most 64), held at the
// previous count while the ratio stays within (previous - 1.5, previous + 0.5] and the budget did not change.
std::uint32_t idleBandCount(double idleSampleMs, float budgetMs, std::uint32_t previousBands, bool budgetChanged);
// The band count of a resting pass: bands of whole 8-row groups, each expected to fit the budget
// (rows rounded down; at least 8). The previous band's rows are kept while a larger fit would add
// less than two groups, so that the count does not flap with the noise of the measured cost.
std::uint32_t restingBandCount(std::uint32_t height, double sampleMs, float budgetMs, std::uint32_t previousRows);
// Rows per band (a multiple of 8) and the band count for a trace height.
void idleBandRows(std::uint32_t height, std::uint32_t bands, std::uint32_t& rows, std::uint32_t& count);
// The smoothed cost of one sample: follows increases above 1.5 x at once, else 0.3 new + 0.7 old.
double smoothIdleCost(double currentMs, double costMs);

// 64-bit FNV-1a (own start value) over the fog and aerial-perspective settings with bit 0 set, or 0
// when neither is on or the atmosphere kernels are not ready.
std::uint64_t fogSettingsHash(const LightingSettings& settings, bool atmosphereReady);
bool fogWanted(const LightingSettings& settings);

// Light candidates per shading point and secondary ones; configured is HALVANE_LIGHT_CANDIDATES as a
// number, or -1 when unset.
std::array<float, 2> lightCandidates(std::int64_t configured, bool moving);
// HALVANE_LIGHT_CANDIDATES, read once per process (-1 when unset or not a whole number).
std::int64_t configuredLightCandidates();

// The fog mode of the lighting constants.
float fogModeValue(const LightingSettings& settings, std::int32_t interactiveLevel, bool interactiveFrame);

// The fog word of root constant 23.
struct FogPassWordParts {
  bool parity = false;
  bool reuse = false;
  std::uint32_t blockExponent = 0;
  std::uint32_t coarseExponent = 0;
  std::uint32_t depth = 0;
  std::uint32_t samples = 0;
  bool coarsePass = false;
  bool secondaryOff = false;
  bool throughGlass = false;
};
std::uint32_t fogPassWord(const FogPassWordParts& parts);

// The trace size of a reduced-size frame: mode 2 halves, mode 1 scales by 181/256 rounded up to 8.
std::array<std::uint32_t, 2> reducedTraceSize(std::uint32_t mode, std::uint32_t width, std::uint32_t height);
// floor(side x 181 / 256) rounded up to a multiple of 8.
std::uint32_t upscaleLimitedSide(std::uint32_t side);

// The rows of each band of a banded high-quality trace: with rowsSwitch2, (height + 15) / 16 each;
// else 250 ms worth at rowMs (8 when unknown), at least 8 and a multiple of 8.
std::vector<std::uint32_t> hqBandRows(std::uint32_t height, double rowMs, bool rowsSwitch2);
// The rows of the next band, at most rowsLeft.
std::uint32_t hqBandRowCount(std::uint32_t height, std::uint32_t rowsLeft, double rowMs, bool rowsSwitch2);
// Whether a high-quality trace is banded.
bool hqTraceBanded(std::uint32_t height, double rowMs, bool bandsOn, bool rowsSwitch2);

// What a frame outside idle refinement does when textures improved: keeps at most 4 samples (many
// service uploads pending while the streamer is at most at stage 2, or the soft arrival of a streamer
// past stage 2), at most 32 (streaming level below 3), else restarts once the spacing allows.
enum class TextureArrival { capAt4, capAt32, restart };
struct TextureArrivalInputs {
  std::uint32_t servicePendingUploads = 0;
  bool streamer = false;
  std::uint32_t streamerStage = 0;  // the levels the streamer's last residency update gained
  std::uint32_t streamingLevel = 0;
  bool softArrival = true;  // HALVANE_STREAM_SOFT_ARRIVAL
};
TextureArrival textureArrivalAction(const TextureArrivalInputs& in);
// The blend step of an idle frame whose textures improved: 32 at low streaming levels or with many
// service uploads pending (streamer at most at stage 2), else 8.
std::uint32_t idleTextureBlendStep(const TextureArrivalInputs& in);

// The path depth of a frame (pathDepth rounded, 1..8) and the final depth (3 read as 8).
std::uint32_t framePathDepth(float pathDepth);
std::uint32_t finalPathDepth(float pathDepth);
