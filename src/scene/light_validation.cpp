/*
 * Checks scene lights and throws a std::runtime_error at the first broken rule.
 * validateSceneLights looks at one record: the rules common to all types, then those of its type,
 * with data references tested only for room for a fixed number of floats. validateSceneLightExtras
 * goes through all lights with the data itself, reads the sizes stored there and checks that the
 * values they announce fit and are not negative. It tests each reference again and so does not
 * depend on the first check having run.
 */
#include "scene/light_validation.h"

#include <cmath>
#include <stdexcept>

namespace {
namespace light_validation_local {

enum LightType : std::uint32_t { sphere = 0, rectangle = 1, disc = 2, point = 3, directional = 4, cylinder = 5 };

constexpr std::uint32_t kFlagIes = 1u << 5;
constexpr std::uint32_t kFlagExtras = 1u << 6;
constexpr std::uint32_t kFlagTexture = 1u << 22;
// The bits left out, 8 to 21, are the link bits; they have their own test and are open to every
// type.
constexpr std::uint32_t kTypedFlagBits = 0xFFC000FFu;  // bits 0 to 7 and 22 to 31

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The finite test is needed because floor leaves infinity unchanged, so infinity would count as
// whole.
bool whole(float v) { return std::isfinite(v) && std::floor(v) == v; }
// Works in double because the square of a large float, such as 1e30, would overflow to infinity.
double length(const float* v) {
  return std::sqrt(double{v[0]} * v[0] + double{v[1]} * v[1] + double{v[2]} * v[2]);
}
bool unit(const float* v) { return std::fabs(length(v) - 1.0) <= 0.001; }
bool strictlyUnit(const float* v) {
  const double l = length(v);
  return l > 0.999 && l < 1.001;
}
bool allowedFlags(std::uint32_t flags, std::uint32_t allowed) { return (flags & kTypedFlagBits & ~allowed) == 0; }
bool colourAndWeights(const LightRecord& l) {
  return l.colour[0] >= 0 && l.colour[1] >= 0 && l.colour[2] >= 0 && l.diffuseWeight >= 0 && l.specularWeight >= 0;
}
bool intensityOk(const LightRecord& l) { return l.intensity >= 0 && l.intensity <= 1e12f; }
// A whole-number data reference of at least 0 with room for `need` floats.
bool referenceFits(float reference, std::uint64_t available, std::uint64_t need) {
  // The size test comes before the subtraction, which is unsigned and would wrap. With 24 floats
  // available and 4 needed, references 0 to 20 pass; with 3 available none does.
  return whole(reference) && reference >= 0 && available >= need &&
         static_cast<double>(reference) <= static_cast<double>(available - need);
}

}  // namespace light_validation_local
}  // namespace

void validateSceneLights(const LightRecord& l, std::uint64_t a) {
  // Views the record as 24 numbers of 32 bits. Slots 3 and 19 hold integers whose bits could look
  // like NaN or infinity, so they are skipped.
  const float* fields = reinterpret_cast<const float*>(&l);
  for (int i = 0; i < 24; ++i) {
    if (i == 3 || i == 19) continue;  // type and flags
    if (!std::isfinite(fields[i])) light_validation_local::fail("Non-finite scene light value");
  }
  const std::uint32_t flags = l.flags;
  // Bits 9 and 12 to 16 need bit 8, and bits 11 and 17 to 21 need bit 10. So 0x200 alone is
  // refused and 0x300 passes.
  if (((flags & 0x1F200u) && !(flags & 0x100u)) || ((flags & 0x3E0800u) && !(flags & 0x400u)))
    light_validation_local::fail("Invalid light linking flags");

  if (l.type == light_validation_local::cylinder) {
    const double dot = double{l.direction[0]} * l.axisV[0] + double{l.direction[1]} * l.axisV[1] +
                       double{l.direction[2]} * l.axisV[2];
    // Only flag bits 0 to 4 and the link bits may be set. The direction and axisV must be unit
    // vectors at right angles within 0.001, while axisU only needs some length.
    const bool ok = (flags & 0xFFC000E0u) == 0 && light_validation_local::intensityOk(l) && l.area > 0 && l.radius > 0 && light_validation_local::length(l.axisU) > 0 &&
                    light_validation_local::unit(l.direction) && light_validation_local::unit(l.axisV) && std::fabs(dot) <= 0.001 && light_validation_local::colourAndWeights(l);
    if (!ok) light_validation_local::fail("Invalid cylinder light parameters");
    return;
  }
  // Relies on the numbering: sphere, rectangle and disc are 0 to 2.
  if (l.type <= light_validation_local::disc) {
    std::uint32_t allowed = 0xDFu;  // 0-4, 6, 7
    if (l.type != light_validation_local::sphere) {
      allowed |= 1u << 23;
      // The texture bit becomes allowed only after its reference has passed, and never for a
      // sphere, which then fails the flag test below.
      if (flags & light_validation_local::kFlagTexture) {
        // Texture data starts on a record of 24 floats, so 24 passes and 28 does not. Only the
        // four header floats are assured here; the texels are checked with the data.
        if (!(light_validation_local::whole(l.dataReference) && l.dataReference >= 0 && std::fmod(l.dataReference, 24.0f) == 0.0f &&
              light_validation_local::referenceFits(l.dataReference, a, 4)))
          light_validation_local::fail("Invalid light texture reference");
        allowed |= light_validation_local::kFlagTexture;
      }
    }
    const bool ok = light_validation_local::allowedFlags(flags, allowed) && light_validation_local::intensityOk(l) && l.area > 0 && l.auxiliary >= 0 &&
                    l.auxiliary < 1 && light_validation_local::colourAndWeights(l) && (l.type != light_validation_local::sphere || l.radius > 0);
    if (!ok) light_validation_local::fail("Invalid scene light parameters");
    return;
  }
  if (l.type != light_validation_local::point && l.type != light_validation_local::directional) light_validation_local::fail("Invalid analytic light parameters");
  // A point light may use bits 0 to 3, 5 and 6, a directional one bits 0 to 3 only.
  const std::uint32_t allowed = l.type == light_validation_local::point ? 0x6Fu : 0x0Fu;
  if (!(light_validation_local::allowedFlags(flags, allowed) && light_validation_local::intensityOk(l) && light_validation_local::colourAndWeights(l) && l.radius >= 0 &&
        light_validation_local::strictlyUnit(l.direction)))
    light_validation_local::fail("Invalid analytic light parameters");
  if (l.type == light_validation_local::directional) {
    // For this type axisV is no vector: its first two values are an ordered pair of limits,
    // neither negative.
    if (!(l.radius <= 0.5f && 0 <= l.axisV[0] && l.axisV[0] <= l.axisV[1])) light_validation_local::fail("Invalid directional light parameters");
    return;
  }
  if (!(light_validation_local::strictlyUnit(l.axisU) && l.area >= 0 && l.area <= 4 && l.auxiliary >= 0)) light_validation_local::fail("Invalid point light parameters");
  if (flags & light_validation_local::kFlagExtras) {
    if ((flags & light_validation_local::kFlagIes) || !light_validation_local::referenceFits(l.dataReference, a, 8)) light_validation_local::fail("Invalid 3ds Max light extras reference");
    // An axisV[2] of exactly 4 marks a rectangular spot. Its first two values may go up to 10000,
    // so it must leave before the cone test, which allows at most 1.
    if (l.axisV[2] == 4.0f) {
      if (!(0 <= l.axisV[0] && l.axisV[0] <= l.axisV[1] && l.axisV[1] <= 10000)) light_validation_local::fail("Invalid rectangular spot");
      return;
    }
  }
  // At -1.5 or below there is no cone to test. A value of -2 skips this, -1.2 enters and is
  // refused, and 0.7 with 0.9 passes if the shape is 0, 1, 2 or 3.
  if (l.axisV[0] > -1.5f) {
    const float outer = l.axisV[0], inner = l.axisV[1], shape = l.axisV[2];
    if (!(-1 <= outer && outer <= inner && inner <= 1 && light_validation_local::whole(shape) && shape >= 0 && shape <= 3))
      light_validation_local::fail("Invalid spot cone");
  }
  // The meaning of dataReference depends on the flags. Here it is a reference tested above; with
  // the IES bit it is one too, and with neither it is a drop-off from 0 to 128 that may be
  // fractional.
  if (flags & light_validation_local::kFlagExtras) return;
  if (flags & light_validation_local::kFlagIes) {
    if (!light_validation_local::referenceFits(l.dataReference, a, 4)) light_validation_local::fail("Invalid IES profile reference");
    return;
  }
  if (!(l.dataReference >= 0 && l.dataReference <= 128)) light_validation_local::fail("Invalid spot drop-off");
}

void validateSceneLightExtras(const std::vector<LightRecord>& lights, const std::vector<LightDataRecord>& data) {
  const float* values = data.empty() ? nullptr : data[0].values;
  // The records hold nothing but floats, so they are read as one run of numbers across record
  // borders. With no records the total is 0 and the null pointer is never read.
  const std::uint64_t total = 24 * std::uint64_t{data.size()};
  // Done for all data first, so the comparisons further down never meet a NaN, which would slip
  // past a test such as at(i) < 0.
  for (std::uint64_t i = 0; i < total; ++i)
    if (!std::isfinite(values[i])) light_validation_local::fail("Non-finite IES profile value");
  auto at = [values](std::uint64_t i) { return values[i]; };
  for (const LightRecord& l : lights) {
    const bool areaLight = l.type == light_validation_local::rectangle || l.type == light_validation_local::disc;
    const bool referenceUsable = light_validation_local::whole(l.dataReference) && l.dataReference >= 0 &&
                                 static_cast<double>(l.dataReference) < static_cast<double>(total);
    // A reference that cannot be used becomes the total, which makes each size test below fail. It
    // also avoids converting a negative float to an unsigned number.
    const std::uint64_t r = referenceUsable ? static_cast<std::uint64_t>(l.dataReference) : total;
    if (areaLight && (l.flags & light_validation_local::kFlagTexture)) {
      if (r + 4 > total) light_validation_local::fail("Invalid light texture dimensions");
      const float w = at(r), h = at(r + 1);
      // Limiting both sides to 1024 before multiplying keeps the product small enough to be exact.
      if (!(light_validation_local::whole(w) && light_validation_local::whole(h) && w >= 1 && w <= 1024 && h >= 1 && h <= 1024)) light_validation_local::fail("Invalid light texture dimensions");
      const std::uint64_t texels = 4 * static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
      // Four header floats come before the texels, which take four floats each: a 2 x 2 texture
      // needs 4 + 16 = 20 and fits in one record.
      if (r + 4 + texels > total) light_validation_local::fail("Invalid light texture dimensions");
      for (std::uint64_t i = r + 4; i < r + 4 + texels; ++i)
        if (at(i) < 0) light_validation_local::fail("Negative light texture value");
    } else if (l.type == light_validation_local::point && (l.flags & light_validation_local::kFlagExtras)) {
      if (r + 8 > total) light_validation_local::fail("Invalid 3ds Max light extras");
      const float s1 = at(r), e1 = at(r + 1), s2 = at(r + 2), e2 = at(r + 3), aspect = at(r + 4);
      const bool rectangular = l.axisV[2] == 4.0f;
      // A negative start frees its pair from the order test. The aspect must be above zero exactly
      // when the light is a rectangular spot, so data and light record have to agree.
      const bool ok = (s1 < 0 || s1 <= e1) && (s2 < 0 || s2 <= e2) && aspect >= 0 && ((aspect > 0) == rectangular);
      if (!ok) light_validation_local::fail("Invalid 3ds Max light extras");
    } else if (l.type == light_validation_local::point && (l.flags & light_validation_local::kFlagIes)) {
      if (r + 4 > total) light_validation_local::fail("Invalid IES profile dimensions");
      const float nv = at(r), nh = at(r + 1);
      if (!(light_validation_local::whole(nv) && light_validation_local::whole(nh) && nv >= 2 && nv <= 4096 && nh >= 1 && nh <= 4096)) light_validation_local::fail("Invalid IES profile dimensions");
      // One float per value here, again after four header floats: 181 x 1 values need 185 floats,
      // which run on over 8 records.
      const std::uint64_t count = static_cast<std::uint64_t>(nv) * static_cast<std::uint64_t>(nh);
      if (r + 4 + count > total) light_validation_local::fail("Invalid IES profile dimensions");
      for (std::uint64_t i = r + 4; i < r + 4 + count; ++i)
        if (at(i) < 0) light_validation_local::fail("Negative IES profile value");
    }
  }
}
