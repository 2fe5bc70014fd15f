/*
 * Computes the lighting between two states for an eased value e, where 0 is the start and 1 the
 * target. Record fields are handled by byte offset, and tables of offsets decide whether a field
 * jumps, blends by ratio, turns as an angle or blends linearly. Override lists are paired by key
 * first, with a default entry standing in for a missing side. The blends read just their arguments
 * and keep no running state, so a frame can be computed for any e without the frames before it. At
 * e of 1 or more the target is returned unchanged, free of rounding.
 */
#include "navigation/mood_transition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace {
namespace mood_transition_local {

// Naming a field by its offset lets one routine treat the record as a row of 4-byte values. A
// field listed here or in a field group must therefore be exactly 4 bytes wide.
#define FIELD(name) offsetof(LightingSettings, name)

// Fields that jump from the start to the target at the half-way point.
constexpr std::array<std::size_t, 28> kSwitchFields = {
    FIELD(skyMode),        FIELD(backgroundOverride), FIELD(backplateMode),   FIELD(backplateId),
    FIELD(backplateFit),   FIELD(backplateFlip),      FIELD(physicalSunSky),  FIELD(skyModel),
    FIELD(cloudsEnabled),  FIELD(cloudSeed),          FIELD(cloudShadows),    FIELD(domeFiniteCentre),
    FIELD(fogEnabled),     FIELD(fogLights),          FIELD(fogMultiple),     FIELD(aerialEnabled),
    FIELD(filmicEnabled),  FIELD(whiteBalanceEnabled), FIELD(bloomEnabled),   FIELD(glareEnabled),
    FIELD(glareStreaks),   FIELD(tonemapCurve),       FIELD(lutId),           FIELD(lutInputSpace),
    FIELD(bloomMode),      FIELD(glareMode),          FIELD(glareBlades),     FIELD(glareObstacle),
};

// Fields blended on a logarithmic scale.
constexpr std::array<std::size_t, 6> kGeometricFields = {
    FIELD(environmentIntensity), FIELD(sunIntensity), FIELD(localLightGain),
    FIELD(backgroundIntensity),  FIELD(fogDistance),  FIELD(aerialVisibility),
};

// Angles in degrees, blended the short way round.
constexpr std::array<std::size_t, 4> kAngleFields = {
    FIELD(environmentRotation), FIELD(sunAzimuth), FIELD(glareAngle), FIELD(cloudWindDirection),
};

#undef FIELD

// An offset found in none of the tables is blended linearly, so a new mode or identifier field
// needs an entry in the switch table.
template <std::size_t N>
bool isIn(const std::array<std::size_t, N>& fields, std::size_t offset) {
  return std::find(fields.begin(), fields.end(), offset) != fields.end();
}

// Copying the bytes avoids reading the record through a pointer of another type. Raw bits also
// allow an exact comparison, in which equal NaN patterns match.
std::uint32_t bitsAt(const LightingSettings& s, std::size_t offset) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(&s) + offset, 4);
  return bits;
}

float floatAt(const LightingSettings& s, std::size_t offset) {
  float value = 0.0f;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&s) + offset, 4);
  return value;
}

void storeBits(LightingSettings& s, std::size_t offset, std::uint32_t bits) {
  std::memcpy(reinterpret_cast<unsigned char*>(&s) + offset, &bits, 4);
}

void storeFloat(LightingSettings& s, std::size_t offset, float value) {
  std::memcpy(reinterpret_cast<unsigned char*>(&s) + offset, &value, 4);
}

// The result must already hold the target's value, because returning without a store means that
// the target stays.
void blendField(LightingSettings& result, const LightingSettings& from, const LightingSettings& to,
                std::size_t offset, float e) {
  const std::uint32_t fromBits = bitsAt(from, offset);
  if (fromBits == bitsAt(to, offset)) return;
  // The start's bits are copied rather than computed, since going through logarithms could alter
  // the last digits.
  if (e <= 0.0f) {
    storeBits(result, offset, fromBits);
    return;
  }
  // A blend would pass through values that neither side has, such as mode 2 on the way from 1 to
  // 3.
  if (isIn(kSwitchFields, offset)) {
    if (e < 0.5f) storeBits(result, offset, fromBits);
    return;
  }
  const float f = floatAt(from, offset);
  const float t = floatAt(to, offset);
  if (isIn(kGeometricFields, offset)) {
    storeFloat(result, offset, lerpGeometric(f, t, e));
  } else if (isIn(kAngleFields, offset)) {
    // From 350 to 10 the difference is -340, which becomes 20, so half way gives 360 and not 180.
    // The stored angle is not wrapped back below 360.
    float d = std::fmod(t - f, 360.0f);
    if (d > 180.0f) d -= 360.0f;
    if (d < -180.0f) d += 360.0f;
    storeFloat(result, offset, f + d * e);
  } else {
    storeFloat(result, offset, f + (t - f) * e);
  }
}

// An 0xRRGGBB tint blended per 8-bit channel.
std::uint32_t blendTint(std::uint32_t from, std::uint32_t to, float e) {
  // Channels are separated so that none carries into its neighbour. A channel going from 255 to 0
  // is 191 at e = 0.25. Bits above the lower 24 come out as zero.
  std::uint32_t result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const float f = static_cast<float>((from >> shift) & 0xFFu);
    const float t = static_cast<float>((to >> shift) & 0xFFu);
    const long channel = std::clamp(std::lround(f + (t - f) * e), 0L, 255L);
    result |= static_cast<std::uint32_t>(channel) << shift;
  }
  return result;
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

// Entries of both lists by key, in ascending key order; a missing side stays empty.
template <typename Entry, typename Key>
std::map<std::int32_t, std::pair<const Entry*, const Entry*>> pairByKey(const std::vector<Entry>& from,
                                                                        const std::vector<Entry>& to, Key key) {
  // The map holds pointers into both input lists, which must stay alive and unchanged while it is
  // used. If a list repeats a key, its last entry wins.
  std::map<std::int32_t, std::pair<const Entry*, const Entry*>> pairs;
  for (const Entry& entry : from) pairs[key(entry)].first = &entry;
  for (const Entry& entry : to) pairs[key(entry)].second = &entry;
  return pairs;
}

// A colour or number present on both sides blends; otherwise it comes from the side shown.
template <typename T, typename Blend>
void blendOptional(std::optional<T>& result, const std::optional<T>& from, const std::optional<T>& to, float e,
                   Blend blend) {
  // An absent value offers nothing to blend with, so the result jumps at half way, and may become
  // empty there.
  if (from && to) {
    result = blend(*from, *to);
  } else {
    result = e < 0.5f ? from : to;
  }
}

}  // namespace mood_transition_local
}  // namespace

LightingState copyLightingState(const LightingSettings& settings, const std::vector<LightOverride>& lights,
                                const std::vector<MaterialOverride>& materials) {
  return LightingState{settings, lights, materials};
}

// The byte comparison is stricter than comparing numbers: 0.0 and -0.0 count as different.
bool lightingStatesDiffer(const LightingState& a, const LightingState& b) {
  return std::memcmp(&a.settings, &b.settings, sizeof(LightingSettings)) != 0 || a.lights != b.lights ||
         a.materials != b.materials;
}

float easeTransition(float progress, std::uint8_t curve) {
  // The check comes first because clamp would let a NaN through. A progress that is not finite
  // counts as finished.
  float p = std::isfinite(progress) ? progress : 1.0f;
  p = std::clamp(p, 0.0f, 1.0f);
  switch (curve) {
    // At p = 0.5 the curves give 0.5 for linear, 0.125 for case 2, 0.875 for case 3 and 0.5 for
    // the default. The default starts and ends with no speed or acceleration, and also serves
    // unknown curve numbers.
    case 1:
      return p;
    case 2:
      return p * p * p;
    case 3: {
      const float q = 1.0f - p;
      return 1.0f - q * q * q;
    }
    default:
      return p * p * p * (p * (6.0f * p - 15.0f) + 10.0f);
  }
}

float lerpGeometric(float a, float b, float t) {
  // Equal steps multiply by equal factors: half way from 1 to 100 is 10, where a linear blend
  // gives 50.5. Zero has no logarithm, so a fade to or from zero is linear.
  if (a > 0.0f && b > 0.0f) {
    const double la = std::log(static_cast<double>(a));
    const double lb = std::log(static_cast<double>(b));
    return static_cast<float>(std::exp(la + (lb - la) * static_cast<double>(t)));
  }
  return a + (b - a) * t;
}

LightingSettings lerpLightingFields(const LightingSettings& from, const LightingSettings& to, float e) {
  // Starting from the target means that even at e = 0 the result is not a plain copy of the start:
  // fields outside the blended groups already have their new values.
  LightingSettings result = to;
  if (e >= 1.0f) return result;
  // Each blend reads the two inputs and never the partial result, so the order of the groups does
  // not matter.
  for (std::size_t offset : environmentFieldGroup) mood_transition_local::blendField(result, from, to, offset, e);
  for (std::size_t offset : postFieldGroup) mood_transition_local::blendField(result, from, to, offset, e);
  mood_transition_local::blendField(result, from, to, offsetof(LightingSettings, localLightGain), e);
  return result;
}

std::vector<LightOverride> blendLightOverrides(const std::vector<LightOverride>& from,
                                               const std::vector<LightOverride>& to, float e) {
  // At the ends the list is returned as given, with its own order and any repeated ids. In between
  // it is sorted and has one entry per id.
  if (e >= 1.0f || from == to) return to;
  if (e <= 0.0f) return from;
  static const LightOverride kDefault{};
  std::vector<LightOverride> result;
  for (const auto& [id, pair] : mood_transition_local::pairByKey(from, to, [](const LightOverride& o) { return o.id; })) {
    const LightOverride& start = pair.first ? *pair.first : kDefault;
    const LightOverride& target = pair.second ? *pair.second : kDefault;
    // The default entry has neither the right id nor the right source, so both are restored when
    // the target side is missing.
    LightOverride blended = target;
    blended.id = id;
    if (!pair.second) blended.source = start.source;
    // A disabled side counts as multiplier 0, so lights fade instead of popping. Going from
    // enabled at 2 to disabled gives 1.5 at e = 0.25, and the light stays enabled until the target
    // list takes over at e = 1.
    blended.enabled = start.enabled || target.enabled;
    const float startMultiplier = start.enabled ? start.multiplier : 0.0f;
    const float targetMultiplier = target.enabled ? target.multiplier : 0.0f;
    blended.multiplier = std::clamp(mood_transition_local::lerp(startMultiplier, targetMultiplier, e), 0.0f, 100.0f);
    blended.tint = mood_transition_local::blendTint(start.tint, target.tint, e);
    result.push_back(std::move(blended));
  }
  return result;
}

std::vector<MaterialOverride> blendMaterialOverrides(const std::vector<MaterialOverride>& from,
                                                     const std::vector<MaterialOverride>& to, float e) {
  if (e >= 1.0f || from == to) return to;
  if (e <= 0.0f) return from;
  static const MaterialOverride kDefault{};
  const auto lerpColour = [e](const MaterialColour& a, const MaterialColour& b) {
    return MaterialColour{mood_transition_local::lerp(a[0], b[0], e), mood_transition_local::lerp(a[1], b[1], e), mood_transition_local::lerp(a[2], b[2], e)};
  };
  const auto lerpNumber = [e](float a, float b) { return mood_transition_local::lerp(a, b, e); };
  std::vector<MaterialOverride> result;
  for (const auto& [layer, pair] : mood_transition_local::pairByKey(from, to, [](const MaterialOverride& o) { return o.layer; })) {
    const MaterialOverride& start = pair.first ? *pair.first : kDefault;
    const MaterialOverride& target = pair.second ? *pair.second : kDefault;
    // Whatever is not blended below comes from this choice and therefore jumps at half way.
    MaterialOverride blended = e < 0.5f ? start : target;
    blended.layer = layer;
    // The chosen side may be the unnamed default entry. The target's name is preferred, then the
    // start's.
    if (blended.name.empty()) blended.name = pair.second && !target.name.empty() ? target.name : start.name;
    blended.tint = mood_transition_local::blendTint(start.tint, target.tint, e);
    blended.normalStrength = std::clamp(mood_transition_local::lerp(start.normalStrength, target.normalStrength, e), 0.0f, 10.0f);
    // Roughness blends only if both sides override it. Otherwise the entry chosen above supplies
    // both the flag and the value.
    if (start.overrideRoughness && target.overrideRoughness) {
      blended.roughness = std::clamp(mood_transition_local::lerp(start.roughness, target.roughness, e), 0.04f, 1.0f);
      blended.overrideRoughness = true;
    }
    mood_transition_local::blendOptional(blended.baseColor, start.baseColor, target.baseColor, e, lerpColour);
    mood_transition_local::blendOptional(blended.reflection, start.reflection, target.reflection, e, lerpColour);
    mood_transition_local::blendOptional(blended.refraction, start.refraction, target.refraction, e, lerpColour);
    mood_transition_local::blendOptional(blended.emission, start.emission, target.emission, e, lerpColour);
    mood_transition_local::blendOptional(blended.metalness, start.metalness, target.metalness, e, lerpNumber);
    mood_transition_local::blendOptional(blended.ior, start.ior, target.ior, e, lerpNumber);
    // Intensity blends by ratio, so half way from 1 to 16 is 4. If one side has none, the chosen
    // entry's value or absence stands.
    if (start.emissionIntensity && target.emissionIntensity) {
      blended.emissionIntensity = lerpGeometric(*start.emissionIntensity, *target.emissionIntensity, e);
    }
    result.push_back(std::move(blended));
  }
  return result;
}
