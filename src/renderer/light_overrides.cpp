/*
 * Applies a list of light overrides whose ids split it into two kinds: 0x10000 to 0x2FFFF address
 * emission groups, the rest are positions in the scene's light list. emissionScaleTableOf handles
 * the first kind and lightsWithOverrides the second; each skips the other's entries, so it takes
 * both to check a whole list. Both build a fresh result and throw the list position of the first
 * bad entry they meet.
 */
#include "renderer/light_overrides.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {
namespace light_overrides_local {

constexpr std::uint32_t kFirstGroupId = 0x10000;
constexpr std::uint32_t kGroupIdEnd = 0x30000;
constexpr std::uint32_t kWhite = 0xFFFFFF;

[[noreturn]] void invalid(std::size_t entry) { throw InvalidLightOverride(entry); }

std::uint32_t idOf(const LightOverride& o) { return static_cast<std::uint32_t>(o.id); }
bool isGroupEntry(const LightOverride& o) { return idOf(o) >= kFirstGroupId && idOf(o) < kGroupIdEnd; }
bool tintAndMultiplierValid(const LightOverride& o) {
  return o.tint <= kWhite && std::isfinite(o.multiplier) && o.multiplier >= 0.0f && o.multiplier <= 100.0f;
}

// Red in bits 0..7, green in bits 8..15, blue in bits 16..23.
std::array<double, 3> linearTint(std::uint32_t tint) {
  return {srgbByteToLinear(tint & 0xFF), srgbByteToLinear((tint >> 8) & 0xFF), srgbByteToLinear((tint >> 16) & 0xFF)};
}

double luminance(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

void setFlag(LightRecord& l, std::uint32_t flag, bool on) { l.flags = on ? (l.flags | flag) : (l.flags & ~flag); }

// True keeps a weight above 0 and makes any other 1; false makes it 0.
float contribution(float weight, bool on) {
  if (!on) return 0.0f;
  // A weight loaded as 0 has no earlier value to return to, so switching it on gives 1.
  return weight > 0.0f ? weight : 1.0f;
}

void applyEntry(LightRecord& l, const LightOverride& o, std::size_t entry) {
  l.intensity *= o.multiplier;
  // A light switched off stays in the list, so the positions that serve as ids do not shift.
  setFlag(l, light_flag::disabled, !o.enabled);
  if (o.invisible) setFlag(l, light_flag::cameraVisible, !*o.invisible);
  if (o.affectReflections) setFlag(l, light_flag::reflectionVisible, *o.affectReflections);
  if (o.affectDiffuse) l.diffuseWeight = contribution(l.diffuseWeight, *o.affectDiffuse);
  if (o.affectSpecular) l.specularWeight = contribution(l.specularWeight, *o.affectSpecular);
  if (o.sunSize) {
    const float size = *o.sunSize;
    // Checked for every light type, so a bad size is refused even where it would have no effect.
    if (!(std::isfinite(size) && size >= 0.0f && size <= 57.0f)) invalid(entry);
    // Turns a full angle in degrees into half of it in radians: 0.5 gives about 0.00436, and 57
    // about 0.497.
    if (l.type == light_type::directional)
      l.radius = static_cast<float>(std::clamp(size * std::numbers::pi / 360.0, 0.0, 0.5));
  }
  const std::array<double, 3> scale = linearTint(o.tint);
  const double before = luminance(l.colour[0], l.colour[1], l.colour[2]);
  double tinted[3];
  for (int k = 0; k < 3; ++k) tinted[k] = l.colour[k] * scale[k];
  const double after = luminance(tinted[0], tinted[1], tinted[2]);
  // Restores the luminance the light had before the tint. White (1, 1, 1) tinted 0x0000FF becomes
  // (1, 0, 0) with luminance 0.2126, so keep is about 4.70 and the colour ends as (4.70, 0, 0). A
  // black tint makes after 0; the division is skipped and the light goes black.
  const double keep = (o.tint != kWhite && before > 1e-12 && after > 1e-12) ? before / after : 1.0;
  for (int k = 0; k < 3; ++k) l.colour[k] = static_cast<float>(tinted[k] * keep);
}

}  // namespace light_overrides_local
}  // namespace

double srgbByteToLinear(std::uint32_t byte) {
  const double u = byte / 255.0;
  // Bytes 0 to 10 fall on the straight part; 128 takes the power curve to about 0.216.
  return u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
}

std::map<std::uint32_t, std::array<float, 4>> emissionScaleTableOf(const std::vector<LightOverride>& overrides) {
  using namespace light_overrides_local;
  for (std::size_t k = 0; k < overrides.size(); ++k) {
    if (isGroupEntry(overrides[k]) && !tintAndMultiplierValid(overrides[k])) invalid(k);
  }
  std::map<std::uint32_t, std::array<float, 4>> table;
  for (const LightOverride& o : overrides) {
    if (!isGroupEntry(o)) continue;
    std::array<float, 4> scales{0.0f, 0.0f, 0.0f, 0.0f};
    if (o.enabled) {
      const std::array<double, 3> tint = linearTint(o.tint);
      // Unlike in applyEntry, the luminance is not restored, so a dark tint also dims the group.
      for (int k = 0; k < 3; ++k) scales[k] = static_cast<float>(o.multiplier * tint[k]);
      scales[3] = o.multiplier;
    }
    if (std::all_of(scales.begin(), scales.end(), [](float v) { return v == 1.0f; })) continue;
    table[idOf(o) - kFirstGroupId] = scales;
  }
  return table;
}

std::vector<LightRecord> lightsWithOverrides(const std::vector<LightRecord>& base,
                                             const std::vector<LightOverride>& overrides) {
  using namespace light_overrides_local;
  std::vector<LightRecord> lights = base;
  std::vector<bool> seen(lights.size(), false);
  for (std::size_t k = 0; k < overrides.size(); ++k) {
    const LightOverride& o = overrides[k];
    if (isGroupEntry(o)) continue;
    const std::uint32_t id = idOf(o);
    // The range test must come first, since seen[id] may be read only for an id inside the list.
    if (id >= lights.size() || seen[id] || !tintAndMultiplierValid(o)) invalid(k);
    seen[id] = true;
    applyEntry(lights[id], o, k);
  }
  return lights;
}
