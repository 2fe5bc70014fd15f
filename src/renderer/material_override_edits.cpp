/*
 * Turns validated-style override entries into edits on packed material words: a vector of 28-word
 * records followed by extension blocks, floats kept as bit patterns. Bits 10 and up of a record's
 * word 24 give its block's position in units of four words, and the low 10 bits survive every edit
 * here. Water edits append a fresh copy of the block, while coat edits write into the existing
 * block or append one, so pointers into the vector do not outlive either call. The remaining
 * functions are pure: they validate entries, build correction blocks, evaluate the coat table,
 * recolour, merge face runs and move texture coordinates.
 */
#include "renderer/material_override_edits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "package/crc32.h"
#include "platform/half_float.h"
#include "platform/text.h"

namespace {
namespace material_override_edits_local {

constexpr std::uint32_t kRecordWords = 28;
// A multiple of four, so appending a water block to a vector of whole 16-byte units leaves its
// size a whole number of units for the next append.
constexpr std::uint32_t kWaterBlockWords = 192;
constexpr std::uint64_t kPositionLimit = 4194303;  // 16-byte units word 24 can address
// This flag and the three below live in word 0 of an extension block, not in the record itself.
constexpr std::uint32_t kWaterFlag = 0x200000;
constexpr std::uint32_t kAbsorptionFlag = 0x20;
constexpr std::uint32_t kCoatFlag = 0x40;
constexpr std::uint32_t kRefractionRoughFlag = 0x10;
constexpr std::uint32_t kWaterIor = 0x3FAA9FBE;  // 1.333

float asFloat(std::uint32_t word) { return std::bit_cast<float>(word); }
std::uint32_t asWord(float value) { return std::bit_cast<std::uint32_t>(value); }

// The finite test rejects NaN and infinities. The overload for optionals accepts an absent value,
// since absent means the entry does not edit that property.
bool inRange(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }
bool inRange(const std::optional<float>& v, float lo, float hi) { return !v || inRange(*v, lo, hi); }
bool unitColour(const MaterialColour& c) { return inRange(c[0], 0, 1) && inRange(c[1], 0, 1) && inRange(c[2], 0, 1); }
bool unitColour(const std::optional<MaterialColour>& c) { return !c || unitColour(*c); }

bool correctionValid(const MaterialCorrection& c) {
  return inRange(c.hue, -180, 180) && inRange(c.saturation, -100, 100) && unitColour(c.tint) &&
         inRange(c.tintStrength, 0, 100) && inRange(c.brightness, -100, 100) && inRange(c.contrast, -100, 100) &&
         inRange(c.gamma, 0.1f, 10);
}

// Every limit is inclusive, and one value out of range fails the whole entry. The name is measured
// in UTF-16 units, so a character outside the basic plane counts as two towards the 1024.
bool entryValid(const MaterialOverride& e) {
  return platform::utf16Length(e.name) <= 1024 && e.tint <= 0xFFFFFFu && inRange(e.roughness, 0.04f, 1) &&
         inRange(e.normalStrength, 0, 10) && (!e.correction || correctionValid(*e.correction)) &&
         unitColour(e.baseColor) && unitColour(e.reflection) && unitColour(e.refraction) && unitColour(e.emission) &&
         unitColour(e.waterColor) && inRange(e.metalness, 0, 1) && inRange(e.ior, 1, 100) &&
         inRange(e.emissionIntensity, 0, 1000000) && inRange(e.opacity, 0, 1) && inRange(e.coatAmount, 0, 1) &&
         inRange(e.coatGlossiness, 0, 1) && inRange(e.refractionGlossiness, 0, 1) && inRange(e.waveStrength, 0, 100) &&
         inRange(e.waveSpeed, 0, 1000) && inRange(e.waveSize, 0.001f, 1000) && inRange(e.waterClarity, 0.001f, 1000) &&
         inRange(e.windDirection, -360, 360) && inRange(e.caustics, 0, 100) && inRange(e.uvTilingU, 0.001f, 1000) &&
         inRange(e.uvTilingV, 0.001f, 1000) && inRange(e.uvOffsetU, -1000, 1000) && inRange(e.uvOffsetV, -1000, 1000) &&
         inRange(e.uvRotation, -360, 360) &&
         (!e.waterType || (static_cast<std::int32_t>(*e.waterType) >= 0 && static_cast<std::int32_t>(*e.waterType) < 5));
}

// The water preset rows: wave strength, wave size (two directions), column 3, wind direction (degrees),
// wave speed, column 6, absorption (3), water colour (3), caustic strength.
constexpr float kWaterPresets[5][14] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0.07f, 2, 0.08f, 0.15f, 35, 1, 0.85f, 0.45f, 0.07f, 0.04f, 0.02f, 0.12f, 0.2f, 1.8f},
    {0.04f, 0.8f, 0.02f, 0, 20, 0.8f, 0.9f, 1.6f, 0.9f, 1.4f, 0.08f, 0.12f, 0.06f, 0.5f},
    {0.07f, 0.35f, 0.015f, 0.1f, 0, 1, 1, 0.45f, 0.08f, 0.06f, 0.02f, 0.1f, 0.15f, 1.4f},
    {0.22f, 30, 0.15f, 0.5f, 30, 1, 0.7f, 0.6f, 0.12f, 0.09f, 0.02f, 0.25f, 0.35f, 1},
};

// Must stay ascending, because coatResponse searches it in order, and must run from 1.1 to 3.0,
// because the clamp there and the t formula in coatResponseEntry use the same ends.
constexpr std::array<float, 8> kCoatNodes = {1.1f, 1.3f, 1.45f, 1.6f, 1.8f, 2.0f, 2.5f, 3.0f};

// The weights sum to 1, so a grey has its own value as luminance.
float luminance(const MaterialColour& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

}  // namespace material_override_edits_local
}  // namespace

// All or nothing: a single bad entry rejects the list, and an empty list is valid. Layers must lie
// in 1 to textureEntries - 1 and may occur once each, so the result of applying a list cannot
// depend on which of two entries for a layer comes last.
bool materialOverridesValid(const std::vector<MaterialOverride>& overrides, std::uint32_t textureEntries) {
  using namespace material_override_edits_local;
  std::vector<bool> seen(textureEntries, false);
  for (const MaterialOverride& e : overrides) {
    // The sign is tested before the cast; the cast value then indexes the seen table.
    if (e.layer <= 0 || static_cast<std::uint32_t>(e.layer) >= textureEntries) return false;
    if (seen[static_cast<std::size_t>(e.layer)]) return false;
    seen[static_cast<std::size_t>(e.layer)] = true;
    if (!entryValid(e)) return false;
  }
  return true;
}

std::array<std::uint32_t, 12> makeColourCorrectionBlock(const MaterialCorrection& c,
                                                        const std::optional<MaterialColour>& baseColour,
                                                        std::uint32_t previousWord1) {
  using namespace material_override_edits_local;
  std::array<std::uint32_t, 12> b{};
  // Each flag marks a stage whose settings differ from neutral. Bit 0 also tells a black base
  // colour from an absent one, as words 8 to 10 are zero in both cases.
  std::uint32_t flags = baseColour ? 1u : 0u;
  if (c.invert) flags |= 2u;
  if (c.hue != 0.0f || c.saturation != 0.0f || c.tintStrength != 0.0f) flags |= 4u;
  if (c.brightness != 0.0f || c.contrast != 0.0f) flags |= 8u;
  if (c.gamma != 1.0f) flags |= 16u;
  b[0] = flags;
  b[1] = asWord(c.hue);
  // Percentages become factors around 1: -100 gives 0, 0 gives 1 and 100 gives 2. Contrast in word
  // 6 works the same way.
  b[2] = asWord(c.saturation / 100.0f + 1.0f);
  b[3] = asWord(std::clamp(c.tintStrength / 100.0f, 0.0f, 1.0f));
  const float r = std::clamp(c.tint[0], 0.0f, 1.0f), g = std::clamp(c.tint[1], 0.0f, 1.0f),
              bl = std::clamp(c.tint[2], 0.0f, 1.0f);
  // Only the hue of the tint is stored, found by the usual hexagon formula. Tint (0, 0.5, 1) has
  // blue as maximum and d = 1, so the hue is (0 - 0.5) / 1 + 4 = 3.5 sextants, or 210 degrees. A
  // grey tint has d = 0 and keeps hue 0, which avoids the division.
  const float mx = std::max({r, g, bl}), mn = std::min({r, g, bl}), d = mx - mn;
  float hue = 0.0f;
  if (d > 1e-12f) {
    if (mx == r) {
      hue = std::fmod((g - bl) / d, 6.0f);
      // fmod keeps the sign of its argument, so reds leaning to blue come out negative. Tint (1,
      // 0, 0.5) gives -0.5, which wraps to 5.5 and ends as 330 degrees.
      if (hue < 0.0f) hue += 6.0f;
    } else if (mx == g) {
      hue = (bl - r) / d + 2.0f;
    } else {
      hue = (r - g) / d + 4.0f;
    }
    hue *= 60.0f;
  }
  b[4] = asWord(hue);
  b[5] = asWord(c.brightness / 100.0f);
  b[6] = asWord(c.contrast / 100.0f + 1.0f);
  // The exponent is stored inverted, so gamma 2 becomes 0.5. The floor of 0.1 keeps the divisor
  // above zero and the result at about 10 or less.
  b[7] = asWord(1.0f / std::max(0.1f, c.gamma));
  if (baseColour) {
    for (int k = 0; k < 3; ++k) b[8 + k] = asWord((*baseColour)[static_cast<std::size_t>(k)]);
  }
  b[11] = previousWord1;
  return b;
}

// Gives the same 16-bit seed for the same name on every run. A nameless material falls back to the
// low bits of its layer.
std::uint32_t waterSeed(const std::string& name, std::uint32_t layer) {
  if (name.empty()) return layer & 0xFFFFu;
  const std::u16string units = platform::utf8ToUtf16(name);
  std::string bytes;
  bytes.reserve(units.size());
  // One byte per UTF-16 unit, with '?' for anything beyond ASCII, so names that differ only in
  // such characters share a seed.
  for (const char16_t unit : units) bytes.push_back(unit < 128 ? static_cast<char>(unit) : '?');
  return k3pkg::crc32Buffer(bytes.data(), bytes.size()) & 0xFFFFu;
}

std::uint32_t applyWaterType(std::vector<std::uint32_t>& R, std::uint32_t u, std::uint32_t L, std::uint32_t t,
                             std::uint32_t seed, std::uint32_t e) {
  using namespace material_override_edits_local;
  // 1.
  if (t >= 5 || u == 0 || u >= L || std::uint64_t{u + 1} * kRecordWords > R.size() || (R.size() * 4) % 16 != 0) return 0;
  std::uint32_t* record = R.data() + std::size_t{u} * kRecordWords;
  // 2.
  std::array<std::uint32_t, kWaterBlockWords> s{};
  const std::uint32_t w24 = record[24];
  if (w24 >= 1024) {
    const std::uint64_t position = std::uint64_t{w24 >> 10} * 4;
    if (position < R.size()) {
      // Copies at most the e words of a block, and never past the end of the vector; words not
      // copied stay zero. Working on a copy leaves the old block intact for any other record whose
      // word 24 points to it.
      const std::uint64_t n = std::min<std::uint64_t>({e, kWaterBlockWords, R.size() - position});
      std::copy_n(R.begin() + static_cast<std::ptrdiff_t>(position), n, s.begin());
    }
  }
  std::uint32_t f = s[0];
  std::uint32_t result = 0;
  if (t == 0) {
    // 3.
    if (!(f & kWaterFlag)) return 0;
    f &= ~kWaterFlag;
    // Setting a water type cleared the absorption flag but left words 16 to 18 alone, so removing
    // water can turn ordinary absorption back on from them.
    if (std::max({asFloat(s[16]), asFloat(s[17]), asFloat(s[18])}) > 0.0f) f |= kAbsorptionFlag;
    std::fill(s.begin() + 176, s.end(), 0u);
  } else {
    // 4.
    const float* row = kWaterPresets[t];
    // The preset's absorption is a fallback. Ordinary absorption wins if its flag is set;
    // otherwise a block that is already water passes on words 188 to 190, so changing from one
    // water type to another keeps the absorption.
    std::array<float, 3> absorption{row[7], row[8], row[9]};
    if (f & kAbsorptionFlag) {
      absorption = {asFloat(s[16]), asFloat(s[17]), asFloat(s[18])};
    } else if (f & kWaterFlag) {
      absorption = {asFloat(s[188]), asFloat(s[189]), asFloat(s[190])};
    }
    s[176] = asWord(row[0]);
    s[177] = asWord(row[1]);
    s[178] = asWord(row[2]);
    s[179] = asWord(row[3]);
    s[180] = asWord(row[4] * 3.14159265f / 180.0f);
    s[181] = asWord(row[5]);
    s[182] = asWord(row[6]);
    s[183] = 0x00800000u | (seed & 0xFFFFu);
    for (int k = 0; k < 3; ++k) {
      s[184 + k] = asWord(row[10 + k]);
      const float a = absorption[static_cast<std::size_t>(k)];
      // Inherited words can hold any bit pattern, so non-finite values become 0 and the rest are
      // held to 0 to 1000.
      s[188 + k] = asWord(std::isfinite(a) ? std::clamp(a, 0.0f, 1000.0f) : 0.0f);
    }
    s[187] = asWord(row[13]);
    s[191] = 0;
    f = (f & ~kAbsorptionFlag) | kWaterFlag;
    record[0] = kWaterIor;
    if ((w24 & 3u) == 3u) record[23] = kWaterIor;
    // Bit 0 of word 19 has to be read before it is set to 1 two lines below, or a first change to
    // water could not be told from a repeated one.
    if (!(record[19] & 1u)) result |= kWaterNew;
    record[16] = record[17] = record[18] = asWord(1.0f);
    record[19] = 1;
  }
  // 5.
  s[0] = f;
  if (R.size() / 4 + kWaterBlockWords / 4 <= kPositionLimit) {
    const std::uint64_t old = R.size();
    R.insert(R.end(), s.begin(), s.end());
    // The insert may reallocate, so the record pointer is taken again before word 24 is written.
    // With 5600 words before the append, the position is 5600 / 4 = 1400, stored as 1400 << 10
    // beside the old low 10 bits.
    record = R.data() + std::size_t{u} * kRecordWords;
    record[24] = static_cast<std::uint32_t>((old / 4) << 10) | (w24 & 0x3FFu);
    result |= kWaterAppended;
  }
  return result;
}

void applyCoatEdits(std::vector<std::uint32_t>& R, std::uint32_t u, bool transparent, const MaterialOverride& entry,
                    std::uint32_t e) {
  using namespace material_override_edits_local;
  // 1.
  const bool coatEdit = entry.coatAmount || entry.coatGlossiness;
  // Refraction glossiness is ignored for a material that is not transparent.
  const bool refractionEdit = entry.refractionGlossiness && transparent;
  if (!coatEdit && !refractionEdit) return;
  if (std::uint64_t{u + 1} * kRecordWords > R.size()) return;
  // 2.
  const std::uint32_t w24 = R[std::size_t{u} * kRecordWords + 24];
  std::uint64_t position = std::uint64_t{w24 >> 10} * 4;
  // A record without a block that fits in the vector gets one only if the edit would switch
  // something on. Coat glossiness alone, or a coat amount of 0, therefore adds nothing.
  if (w24 < 1024 || position + e > R.size()) {
    const bool make = (coatEdit && entry.coatAmount && *entry.coatAmount > 0.0f) ||
                      (refractionEdit && *entry.refractionGlossiness < 0.999f);
    if (!make) return;
    // Rounds up to a whole 16-byte unit, for example 5601 words to 5604. The resize zero-fills
    // both the padding and the block, and the defaults below rely on those zeros. Since words up
    // to 23 are written, e must be at least 24.
    position = (R.size() + 3) / 4 * 4;
    if (position / 4 > kPositionLimit) return;
    R.resize(position + e, 0);
    R[std::size_t{u} * kRecordWords + 24] = static_cast<std::uint32_t>((position / 4) << 10) | (w24 & 0x3FFu);
  }
  // Taken after the resize, which may have moved the storage.
  std::uint32_t* b = R.data() + position;
  std::uint32_t flags = b[0];
  // 3.
  if (coatEdit) {
    // Without an amount in the entry, the block's own amount is used, so a glossiness edit alone
    // leaves the coat's strength as it was.
    const float a = std::clamp(entry.coatAmount ? *entry.coatAmount : asFloat(b[2]), 0.0f, 1.0f);
    if (a > 0.0f) {
      b[2] = asWord(a);
      flags |= kCoatFlag;
      // A zeroed block has no usable index or colour, so these become 1.6 and white. Both this
      // index and the roughness in word 11 must be final before the response is computed, because
      // words 20 to 23 are derived from them.
      if (!(asFloat(b[7]) > 1.0f)) b[7] = asWord(1.6f);
      if (asFloat(b[8]) == 0.0f && asFloat(b[9]) == 0.0f && asFloat(b[10]) == 0.0f) b[8] = b[9] = b[10] = asWord(1.0f);
      if (entry.coatGlossiness) b[11] = asWord(std::clamp(1.0f - *entry.coatGlossiness, 0.0f, 1.0f));
      const std::array<float, 4> response = coatResponse(asFloat(b[11]), asFloat(b[7]));
      for (int k = 0; k < 4; ++k) b[20 + k] = asWord(response[static_cast<std::size_t>(k)]);
    } else {
      // The other coat words are kept, so a later amount above 0 picks up the earlier index,
      // colour and roughness.
      b[2] = 0;
      flags &= ~kCoatFlag;
    }
  }
  // 4.
  if (refractionEdit) {
    const float g = std::clamp(1.0f - *entry.refractionGlossiness, 0.0f, 1.0f);
    // Matches the 0.999 test used when creating a block: glossiness 0.9995 leaves roughness
    // 0.0005, which counts as perfectly smooth and clears the flag.
    if (g > 0.001f) {
      b[15] = asWord(g);
      flags |= kRefractionRoughFlag;
    } else {
      b[15] = 0;
      flags &= ~kRefractionRoughFlag;
    }
  }
  // 5.
  b[0] = flags;
}

// The coat response table. Its telling entries are fixed: index 1.1 and 3.0 at roughness 0 and 1 (the
// corners) and index 1.45 at roughness 0.5. Every other entry is made from them: the bilinear blend of
// the four corners over t = (index - 1.1) / 1.9 and the roughness, plus the difference at (1.45, 0.5)
// carried by the smooth weight 4 r (1 - r) x t (1 - t) / (t0 (1 - t0)) (t0 the t of 1.45), which is 1
// there and 0 on the roughness-0 and roughness-1 rows. So the table is exact at its telling entries and
// quadratic, without steps, between them.
std::array<float, 4> coatResponseEntry(std::uint32_t node, std::uint32_t step) {
  using namespace material_override_edits_local;
  static constexpr float kLowRough0[4] = {-0.020767f, 0.223813f, -1.14476f, 1.81146f};          // 1.1, r 0
  static constexpr float kLowRough1[4] = {0.000700361f, 0.0015843f, 0.00161975f, 0.00598977f};  // 1.1, r 1
  static constexpr float kHighRough0[4] = {0.235299f, 0.145748f, -0.615858f, 1.13824f};         // 3.0, r 0
  static constexpr float kHighRough1[4] = {0.076574f, 0.0459956f, 0.0357833f, 0.00612773f};     // 3.0, r 1
  static constexpr float kMiddle[4] = {0.0313599f, 0.0125723f, 0.192186f, -0.054397f};          // 1.45, r 0.5
  const auto row = [](const float* values) { return std::array<float, 4>{values[0], values[1], values[2], values[3]}; };
  // The five telling entries return their stored values directly, free of rounding from the blend.
  if (node == 0 && step == 0) return row(kLowRough0);
  if (node == 0 && step == 20) return row(kLowRough1);
  if (node == 7 && step == 0) return row(kHighRough0);
  if (node == 7 && step == 20) return row(kHighRough1);
  if (node == 2 && step == 10) return row(kMiddle);
  const auto blend = [](int k, double t, double r) {
    return (1 - t) * ((1 - r) * kLowRough0[k] + r * kLowRough1[k]) + t * ((1 - r) * kHighRough0[k] + r * kHighRough1[k]);
  };
  const double t0 = (1.45 - 1.1) / 1.9;
  const double t = (static_cast<double>(kCoatNodes[std::min<std::uint32_t>(node, 7)]) - 1.1) / 1.9;
  const double r = std::min<std::uint32_t>(step, 20) * 0.05;
  // The weight also vanishes at index 1.1 and 3.0, but it is not limited to 1. For index 1.6 at
  // roughness 0.5, t is about 0.263 and the weight about 1.29, so the middle correction is
  // stronger there than at 1.45.
  const double w = 4 * r * (1 - r) * t * (1 - t) / (t0 * (1 - t0));
  std::array<float, 4> out{};
  for (int k = 0; k < 4; ++k) {
    out[static_cast<std::size_t>(k)] = static_cast<float>(blend(k, t, r) + w * (kMiddle[k] - blend(k, t0, 0.5)));
  }
  return out;
}

// Interpolates bilinearly in a table of 8 indices by 21 roughness steps, computing the four
// surrounding entries on each call. Inputs outside the table are clamped to its edge.
std::array<float, 4> coatResponse(float roughness, float ior) {
  using namespace material_override_edits_local;
  const float r = std::clamp(roughness, 0.0f, 1.0f);
  const float n = std::clamp(ior, 1.1f, 3.0f);
  // Finds the interval whose upper node is the first not below n, stopping at 6 so that i + 1
  // stays in the table. Index 1.5 gives i = 2 (1.45 to 1.6) and fn = 0.05 / 0.15, about 0.33.
  std::uint32_t i = 0;
  while (i < 6 && !(n <= kCoatNodes[i + 1])) ++i;
  const float fn = (n - kCoatNodes[i]) / (kCoatNodes[i + 1] - kCoatNodes[i]);
  // Roughness 0.33 gives 6.6, so step 6 and fraction 0.6. The cap at 19 matters for roughness 1,
  // which becomes step 19 with fraction 1 and so never asks for a step 21.
  const auto s = std::min<std::uint32_t>(static_cast<std::uint32_t>(r * 20.0f), 19);
  const float fr = r * 20.0f - static_cast<float>(s);
  const std::array<float, 4> a = coatResponseEntry(i, s), b = coatResponseEntry(i, s + 1);
  const std::array<float, 4> c = coatResponseEntry(i + 1, s), d = coatResponseEntry(i + 1, s + 1);
  std::array<float, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    const float low = a[k] + (b[k] - a[k]) * fr;
    const float high = c[k] + (d[k] - c[k]) * fr;
    out[k] = low + (high - low) * fn;
  }
  return out;
}

MaterialColour recolourByOverride(MaterialColour col, const std::map<std::uint32_t, std::array<float, 4>>& table,
                                  std::uint32_t layer) {
  using namespace material_override_edits_local;
  // The group 0x10000 is applied whatever the layer, then the layer's own group works on that
  // result. A group missing from the table changes nothing.
  for (const std::uint32_t group : {0x10000u, 0x10000u + layer}) {
    const auto found = table.find(group);
    if (found == table.end()) continue;
    const std::array<float, 4>& g = found->second;
    const float m = g[3];
    // A fourth component of 0 or less gives black at once, which also protects the divisions by m
    // below.
    if (m <= 0.0f) return {0.0f, 0.0f, 0.0f};
    MaterialColour t{col[0] * g[0] / m, col[1] * g[1] / m, col[2] * g[2] / m};
    const float lc = luminance(col), lt = luminance(t);
    // Rescales the tinted colour to its old luminance before m is applied. Grey 0.5 with group (1,
    // 0.5, 0.5, 1) is tinted to (0.5, 0.25, 0.25), k is about 1.65, and the result is about (0.82,
    // 0.41, 0.41), still of luminance 0.5. If either luminance is not above 0, k stays 1.
    const float k = lc > 0.0f && lt > 0.0f ? lc / lt : 1.0f;
    col = {t[0] * k * m, t[1] * k * m, t[2] * k * m};
    if (layer == 0) break;  // the same group twice
  }
  return col;
}

// Sorting by first face lets one pass compare each run with the last merged one. Runs {0, 4}, {4,
// 2} and {10, 1} become {0, 6} and {10, 1}. An isolated run of count 0 is kept.
std::vector<FaceRun> mergeFaceRanges(std::vector<FaceRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const FaceRun& a, const FaceRun& b) {
    return a.first != b.first ? a.first < b.first : a.count < b.count;
  });
  std::vector<FaceRun> merged;
  for (const FaceRun& run : runs) {
    // The sums are 64-bit so that a run ending near the top of the 32-bit range does not wrap.
    // Taking the larger end handles a run lying inside its predecessor.
    if (!merged.empty() && run.first <= std::uint64_t{merged.back().first} + merged.back().count) {
      const std::uint64_t end = std::max<std::uint64_t>(std::uint64_t{merged.back().first} + merged.back().count,
                                                        std::uint64_t{run.first} + run.count);
      merged.back().count = static_cast<std::uint32_t>(end - merged.back().first);
    } else {
      merged.push_back(run);
    }
  }
  return merged;
}

// Each word packs u in the low half and v in the high half as 16-bit floats. The three corners are
// handled together because the wrap further down needs one shift for the whole face.
std::array<std::uint32_t, 3> transformFaceUvs(const UvPlacement& p, const std::array<std::uint32_t, 3>& words) {
  const auto finiteOrZero = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  std::array<float, 3> us{}, vs{};
  const bool turn = p.rotation != 0.0f;
  const float a = p.rotation * 3.1415927f / 180.0f;
  const float cs = std::cos(a), sn = std::sin(a);
  for (std::size_t k = 0; k < 3; ++k) {
    float u = finiteOrZero(platform::halfToFloat(static_cast<std::uint16_t>(words[k] & 0xFFFFu)));
    float v = finiteOrZero(platform::halfToFloat(static_cast<std::uint16_t>(words[k] >> 16)));
    // The placement acts about the texture centre 0.5, and the offset is subtracted before tiling,
    // so it is measured in untiled units. With u = 0.75, offset 0.25 and tiling 2 the result is 0,
    // then 0.5 once the centre is added back.
    u = (u - 0.5f - p.offsetU) * p.tilingU;
    v = (v - 0.5f - p.offsetV) * p.tilingV;
    if (turn) {
      const float ru = cs * u - sn * v, rv = sn * u + cs * v;
      u = ru;
      v = rv;
    }
    us[k] = u + 0.5f;
    vs[k] = v + 0.5f;
  }
  float largest = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) largest = std::max({largest, std::fabs(us[k]), std::fabs(vs[k])});
  // Above 2048 a half float can no longer hold every whole number. Subtracting the same whole
  // number from all three corners keeps the face's extent and, for a repeating texture, its look:
  // u of 3000.25, 3001.25 and 3000.75 become 0.25, 1.25 and 0.75.
  if (largest > 2048.0f) {
    const float du = std::floor(std::min({us[0], us[1], us[2]}));
    const float dv = std::floor(std::min({vs[0], vs[1], vs[2]}));
    for (std::size_t k = 0; k < 3; ++k) {
      us[k] -= du;
      vs[k] -= dv;
    }
  }
  std::array<std::uint32_t, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    out[k] = (std::uint32_t{platform::floatToHalf(finiteOrZero(vs[k]))} << 16) | platform::floatToHalf(finiteOrZero(us[k]));
  }
  return out;
}
