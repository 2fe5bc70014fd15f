/*
 * Turns timings, settings and sizes into the choices of a frame: time step, jitter, band sizes,
 * trace size, fog words, path depth and the response to arriving textures. Results depend on the
 * arguments alone, except for the light candidate count read from the environment. Where a choice
 * must not flicker, the caller passes in the previous value and a small change keeps it.
 */
#include "renderer/frame_rules.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace {
namespace frame_rules_local {

bool sameFloat(float a, float b) { return a == b; }  // false when either is NaN

}  // namespace frame_rules_local
}  // namespace

bool sameCameraState(const CameraState& a, const CameraState& b) {
  const std::array<float, 16> x{a.azimuth, a.elevation, a.distance, a.focus[0], a.focus[1], a.focus[2],
                                a.roll,    a.eye[0],    a.eye[1],   a.eye[2],   a.forward[0], a.forward[1],
                                a.forward[2], a.up[0],  a.up[1],    a.up[2]};
  const std::array<float, 16> y{b.azimuth, b.elevation, b.distance, b.focus[0], b.focus[1], b.focus[2],
                                b.roll,    b.eye[0],    b.eye[1],   b.eye[2],   b.forward[0], b.forward[1],
                                b.forward[2], b.up[0],  b.up[1],    b.up[2]};
  // A camera holding a NaN differs even from itself, so it counts as changed in every frame.
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!frame_rules_local::sameFloat(x[i], y[i])) return false;
  }
  return static_cast<int>(a.explicitVectors) == static_cast<int>(b.explicitVectors);
}

double frameTimeStepMs(bool firstFrame, double sinceLastMs) {
  if (firstFrame) return 16.6;
  return std::clamp(sinceLastMs, 1.0, 250.0);
}

float radicalInverse(std::uint32_t i, std::uint32_t base) {
  double inverse = 1.0 / base, factor = inverse, result = 0.0;
  // Mirrors the digits of i behind the point, lowest digit first: 6 is 110 in base 2 and gives 0/2
  // + 1/4 + 1/8 = 0.375.
  while (i > 0) {
    result += (i % base) * factor;
    i /= base;
    factor *= inverse;
  }
  return static_cast<float>(result);
}

std::array<float, 2> haltonJitter(std::int32_t jitterIndex) {
  if (jitterIndex <= 1) return {0.0f, 0.0f};
  const auto i = static_cast<std::uint32_t>(jitterIndex - 1);
  // Both offsets lie within half a unit of zero; index 2 gives i = 1 and so 0 and about -0.167.
  return {radicalInverse(i, 2) - 0.5f, radicalInverse(i, 3) - 0.5f};
}

std::uint32_t idleBandCount(double idleSampleMs, float budgetMs, std::uint32_t previousBands, bool budgetChanged) {
  std::uint32_t bands = 1;
  if (budgetMs > 0.0f && idleSampleMs > budgetMs) {
    bands = static_cast<std::uint32_t>(std::min(std::ceil(idleSampleMs / budgetMs), 64.0));
  }
  if (!budgetChanged && previousBands != 0 && budgetMs > 0.0f) {
    const double ratio = idleSampleMs / budgetMs;
    const double b = previousBands;
    // Widens the range that keeps the previous count by half a band at each end. With 4 bands, a
    // ratio of 4.3 stays at 4 although rounding up gives 5.
    if (ratio > b - 1.5 && ratio <= b + 0.5) bands = std::min<std::uint32_t>(previousBands, 64);
  }
  return bands;
}

std::uint32_t restingBandCount(std::uint32_t height, double sampleMs, float budgetMs, std::uint32_t previousRows) {
  height = std::max<std::uint32_t>(height, 1);
  if (!(budgetMs > 0.0f) || !(sampleMs > budgetMs)) return 1;
  // Rows that fit the budget, rounded down to a multiple of 8: 1080 rows at 40 ms with a 10 ms
  // budget give 270, then 264, hence 5 bands.
  const double fit = std::floor(height * static_cast<double>(budgetMs) / sampleMs / 8.0) * 8.0;
  std::uint32_t rows = static_cast<std::uint32_t>(std::clamp(fit, 8.0, static_cast<double>(height)));
  // Growth of less than 16 rows is ignored to keep the bands steady; a decrease is taken at once
  // because the old size would exceed the budget.
  if (previousRows >= 8 && rows > previousRows && rows < previousRows + 16) rows = previousRows;
  return (height + rows - 1) / rows;
}

void idleBandRows(std::uint32_t height, std::uint32_t bands, std::uint32_t& rows, std::uint32_t& count) {
  bands = std::max<std::uint32_t>(bands, 1);
  // Rounding up to 8 rows can yield fewer bands than asked: 100 rows in 10 bands become 16 rows
  // each and 7 bands.
  rows = ((height + bands - 1) / bands + 7) / 8 * 8;
  if (rows == 0) rows = 8;
  count = (height + rows - 1) / rows;
}

double smoothIdleCost(double currentMs, double costMs) {
  // A jump above 1.5 times is taken whole, smaller changes are blended: from 10 ms, 16 gives 16
  // but 14 gives 11.2.
  if (!(currentMs > 0.0) || costMs > 1.5 * currentMs) return costMs;
  return 0.3 * costMs + 0.7 * currentMs;
}

bool fogWanted(const LightingSettings& s) {
  return (s.fogEnabled >= 0.5f && s.fogDistance > 0.0f) || (s.aerialEnabled >= 0.5f && s.aerialVisibility > 0.0f);
}

std::uint64_t fogSettingsHash(const LightingSettings& s, bool atmosphereReady) {
  if (!fogWanted(s) || !atmosphereReady) return 0;
  // Hashes the raw bytes from fogEnabled through aerialInscatter, so the field order in
  // LightingSettings decides which settings count.
  const auto* first = reinterpret_cast<const unsigned char*>(&s.fogEnabled);
  const auto* end = reinterpret_cast<const unsigned char*>(&s.aerialInscatter) + sizeof(float);
  std::uint64_t hash = 0x14650fb0739d0383ull;
  for (const unsigned char* p = first; p < end; ++p) {
    hash ^= *p;
    hash *= 0x100000001b3ull;
  }
  // The low bit is forced on because 0 is the answer for no fog.
  return hash | 1u;
}

std::array<float, 2> lightCandidates(std::int64_t configured, bool moving) {
  if (configured >= 0) {
    const float n = static_cast<float>(std::min<std::int64_t>(configured, 32));
    return {n, n};
  }
  return moving ? std::array<float, 2>{4.0f, 2.0f} : std::array<float, 2>{16.0f, 8.0f};
}

std::int64_t configuredLightCandidates() {
  // Read once, on the first call. -1 leaves the choice to lightCandidates, so a negative number in
  // the variable becomes 0 instead.
  static const std::int64_t value = [] {
    const std::optional<std::string> text = platform::environmentValue("HALVANE_LIGHT_CANDIDATES");
    if (!text) return std::int64_t{-1};
    const platform::IntParse parsed = platform::parseIntPrefix(*text);
    if (parsed.status != platform::ParseStatus::ok) return std::int64_t{-1};
    return std::max<std::int64_t>(parsed.value, 0);
  }();
  return value;
}

float fogModeValue(const LightingSettings& s, std::int32_t interactiveLevel, bool interactiveFrame) {
  if (!(s.fogEnabled >= 0.5f && s.fogDistance > 0.0f)) return 0.0f;
  float mode = interactiveFrame ? 2.0f * static_cast<float>(interactiveLevel) : 0.0f;
  if (s.fogMultiple >= 0.5f) mode += 1.0f;
  return mode;
}

std::uint32_t fogPassWord(const FogPassWordParts& p) {
  std::uint32_t word = 0;
  if (p.parity) word |= 1u;
  if (p.reuse) word |= 2u;
  // The exponents are masked and wrap, while depth and samples saturate: a block exponent of 5 is
  // stored as 1, a depth of 20 as 15.
  word |= (p.blockExponent & 3u) << 2;
  word |= (p.coarseExponent & 7u) << 4;
  word |= std::min<std::uint32_t>(p.depth, 15) << 7;
  word |= std::min<std::uint32_t>(p.samples, 3) << 11;
  if (p.coarsePass) word |= 1u << 13;
  if (p.secondaryOff) word |= 1u << 14;
  if (p.throughGlass) word |= 1u << 15;
  return word;
}

std::uint32_t upscaleLimitedSide(std::uint32_t side) {
  // 181/256 is close to the square root of one half, so about half the pixels remain: 1920 becomes
  // 1357, then 1360. The 64-bit product cannot overflow.
  const std::uint64_t scaled = std::uint64_t{side} * 181 / 256;
  return static_cast<std::uint32_t>((scaled + 7) / 8 * 8);
}

std::array<std::uint32_t, 2> reducedTraceSize(std::uint32_t mode, std::uint32_t width, std::uint32_t height) {
  if (mode == 2) return {width / 2, height / 2};
  if (mode == 1) return {upscaleLimitedSide(width), upscaleLimitedSide(height)};
  return {width, height};
}

std::vector<std::uint32_t> hqBandRows(std::uint32_t height, double rowMs, bool rowsSwitch2) {
  std::vector<std::uint32_t> bands;
  std::uint32_t row = 0;
  while (row < height) {
    const std::uint32_t n = hqBandRowCount(height, height - row, rowMs, rowsSwitch2);
    bands.push_back(n);
    row += n;
  }
  return bands;
}

std::uint32_t hqBandRowCount(std::uint32_t height, std::uint32_t rowsLeft, double rowMs, bool rowsSwitch2) {
  double rows = 8.0;
  if (rowsSwitch2) {
    rows = (height + 15) / 16;
  } else if (rowMs > 0.0) {
    // Aims at 250 ms a band: 3 ms a row gives 83 rows, rounded up to 88 below. The upper limit
    // keeps the later cast in range.
    rows = std::floor(std::min(250.0 / rowMs, 1000000.0));
  }
  const auto n = static_cast<std::uint32_t>(std::max(8.0, std::ceil(rows / 8.0) * 8.0));
  // The last band takes just the rows left, so the bands of hqBandRows add up to the height
  // exactly.
  return std::min(n, rowsLeft);
}

bool hqTraceBanded(std::uint32_t height, double rowMs, bool bandsOn, bool rowsSwitch2) {
  if (height <= 16 || !bandsOn) return false;
  // An unknown row cost also means bands. At 1080 rows, 0.4 ms a row (432 ms) runs whole and 0.5
  // ms (540 ms) is banded.
  return rowsSwitch2 || !(rowMs > 0.0) || height * rowMs > 500.0;
}

std::uint32_t framePathDepth(float pathDepth) {
  const float r = std::round(pathDepth);
  // The negated test sends NaN to depth 1 as well, before the cast.
  if (!(r >= 1.0f)) return 1;
  return static_cast<std::uint32_t>(std::min(r, 8.0f));
}

std::uint32_t finalPathDepth(float pathDepth) {
  const std::uint32_t depth = framePathDepth(pathDepth);
  return depth == 3 ? 8 : depth;
}

namespace {
namespace frame_rules_local {
bool manyServiceUploads(const TextureArrivalInputs& in) {
  return in.servicePendingUploads >= 3 && (!in.streamer || in.streamerStage <= 2);
}
}  // namespace frame_rules_local
}  // namespace

TextureArrival textureArrivalAction(const TextureArrivalInputs& in) {
  // Tested before the streaming level: three pending uploads without a streamer give capAt4 even
  // at level 3, where restart would otherwise follow.
  if (frame_rules_local::manyServiceUploads(in) || (in.softArrival && in.streamer && in.streamerStage > 2)) return TextureArrival::capAt4;
  return in.streamingLevel < 3 ? TextureArrival::capAt32 : TextureArrival::restart;
}

std::uint32_t idleTextureBlendStep(const TextureArrivalInputs& in) {
  return in.streamingLevel < 3 || frame_rules_local::manyServiceUploads(in) ? 32 : 8;
}
