/*
 * Converts user-placed lights into the common light record and gathers the photometric data that
 * "ies" lights refer to. The list conversion checks a light, builds its record, then replaces the
 * intensity of an "ies" light with one derived from its profile's flux. Profile blocks share one
 * float array that is kept aligned to 24-float records, so a record can refer to its block by a
 * float offset. The final validation runs once that array has its full size.
 */
#include "renderer/viewer_light_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/ies_profile.h"
#include "scene/light_validation.h"
#include "documents/viewer_light_validation.h"
#include "renderer/white_balance.h"

namespace {
namespace viewer_light_records_local {

constexpr double kRadians = 0.017453292;
constexpr float kFourPi = 12.566371f;
constexpr float kPi = 3.14159265f;
constexpr std::size_t kMaxViewerLights = 256;

void set3(float out[3], float x, float y, float z) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

}  // namespace viewer_light_records_local
}  // namespace

// Takes the chromaticity to XYZ with Y = 1, then to linear sRGB, and divides by the luminance, so
// a temperature changes the hue of a light but not its brightness.
std::array<double, 3> temperatureColor(double kelvin) {
  const double t = std::clamp(kelvin, 1667.0, 25000.0);
  const std::array<double, 2> xy = planckianChromaticity(t);
  const double x = xy[0], y = xy[1];
  const double cx = x / y, cy = 1.0, cz = (1.0 - x - y) / y;
  std::array<double, 3> rgb{3.2406 * cx - 1.5372 * cy - 0.4986 * cz, -0.9689 * cx + 1.8758 * cy + 0.0415 * cz,
                            0.0557 * cx - 0.2040 * cy + 1.0570 * cz};
  // Warm temperatures fall outside the sRGB gamut: at 1667 K blue comes out near -0.04. The clip
  // changes the luminance, so it must come before the division below.
  for (double& c : rgb) c = std::max(c, 0.0);
  const double luminance = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  // Written as a negated test so that a NaN luminance also ends in white.
  if (!(luminance > 0.0)) return {1.0, 1.0, 1.0};
  for (double& c : rgb) c /= luminance;
  return rgb;
}

LightRecord makeViewerLightRecord(const ViewerLight& v) {
  using namespace viewer_light_records_local;
  LightRecord l{};
  std::array<double, 3> tint{1.0, 1.0, 1.0};
  // A temperature of 0 or less means no tint: the plain colour is used.
  if (v.temperature > 0.0f) tint = temperatureColor(v.temperature);
  for (int k = 0; k < 3; ++k) {
    l.colour[k] = static_cast<float>(v.color[static_cast<std::size_t>(k)] * tint[static_cast<std::size_t>(k)]);
    l.position[k] = v.position[static_cast<std::size_t>(k)];
  }
  // Azimuth turns from +x towards +y and elevation rises towards +z, both in degrees: azimuth 90
  // with elevation 0 gives n = (0, 1, 0).
  const double az = v.azimuth * kRadians, el = v.elevation * kRadians;
  const float n[3] = {static_cast<float>(std::cos(el) * std::cos(az)), static_cast<float>(std::cos(el) * std::sin(az)),
                      static_cast<float>(std::sin(el))};
  float t[3] = {1.0f, 0.0f, 0.0f};
  // The horizontal tangent is divided by the horizontal length of n, which vanishes at the poles.
  // Beyond about 87.4 degrees of elevation, up or down, t therefore stays at +x.
  if (std::abs(std::sin(el)) < 0.999) {
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1]);
    set3(t, -n[1] / length, n[0] / length, 0.0f);
  }
  const float nxt[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};

  if (v.affectReflections) l.flags |= light_flag::reflectionVisible;
  if (!v.invisible) l.flags |= light_flag::cameraVisible;
  if (!v.enabled) l.flags |= light_flag::disabled;
  if (v.shadows) l.flags |= light_flag::castsShadows;
  l.diffuseWeight = v.affectDiffuse ? 1.0f : 0.0f;
  l.specularWeight = v.affectSpecular ? 1.0f : 0.0f;

  switch (v.type) {
    case ViewerLightType::point:
    case ViewerLightType::spot:
    case ViewerLightType::ies:
      l.type = light_type::point;
      // The power is spread over the full sphere for a spot too, so narrowing its cone does not
      // brighten the beam. For "ies" lights this value is provisional; viewerLightRecordsOf
      // overwrites it.
      l.intensity = v.power / kFourPi;
      set3(l.direction, n[0], n[1], n[2]);
      set3(l.axisU, t[0], t[1], t[2]);
      l.radius = v.size;
      l.area = 2.0f;  // the decay exponent
      set3(l.axisV, -2.0f, -2.0f, 0.0f);  // outer and inner cosines (no cone), spot shape
      if (v.type == ViewerLightType::spot) {
        // The cone is the full opening angle. A cone of 60 gives outer = cos 30 = 0.866, and blend
        // 0.5 moves the inner cosine halfway to 1, to 0.933; blend 0 makes both equal, a hard
        // edge.
        const float outer = static_cast<float>(std::cos(v.cone * 0.5 * kRadians));
        set3(l.axisV, outer, (1.0f - outer) * v.blend + outer, 1.0f);
      }
      break;
    case ViewerLightType::rect:
    case ViewerLightType::disc: {
      const bool rect = v.type == ViewerLightType::rect;
      // A rectangle's sizes are full sides and are halved, while a disc's size is its radius. The
      // floor of 1e-4 keeps the area above zero for the division below. A 2 by 1 rectangle gives e
      // = 1, f = 0.5 and area 4 * 1 * 0.5 = 2.
      const float e = rect ? std::max(1e-4f, v.size) / 2.0f : std::max(1e-4f, v.size);
      const float f = rect ? std::max(1e-4f, v.sizeV) / 2.0f : std::max(1e-4f, v.size);
      l.type = rect ? light_type::rectangle : light_type::disc;
      set3(l.axisU, t[0] * e, t[1] * e, t[2] * e);
      set3(l.axisV, nxt[0] * f, nxt[1] * f, nxt[2] * f);
      set3(l.direction, n[0], n[1], n[2]);
      l.area = rect ? 4.0f * e * f : kPi * e * f;
      // A diffuse one-sided emitter of radiance L sends out pi * area * L, so this is the radiance
      // that yields the given power; a larger light of equal power is dimmer per unit of area.
      l.intensity = v.power / (l.area * kPi);
      break;
    }
    case ViewerLightType::sphere: {
      const float r = std::max(1e-4f, v.size);
      l.type = light_type::sphere;
      l.radius = r;
      l.area = kFourPi * r * r;
      set3(l.direction, 0.0f, 0.0f, -1.0f);
      l.intensity = v.power / (l.area * kPi);
      break;
    }
    case ViewerLightType::directional:
      l.type = light_type::directional;
      // Azimuth and elevation say where the light stands, so its rays travel along -n: elevation
      // 90 shines straight down.
      set3(l.direction, -n[0], -n[1], -n[2]);
      l.intensity = v.power;
      l.area = 1.0f;
      // Here the size is an angular diameter in degrees, stored as a half angle in radians of at
      // most 0.5: 0.53 degrees becomes about 0.0046.
      l.radius = static_cast<float>(std::clamp(v.size * kRadians / 2.0, 0.0, 0.5));
      break;
  }
  return l;
}

ViewerLightRecords viewerLightRecordsOf(const std::vector<ViewerLight>& lights) {
  using namespace viewer_light_records_local;
  if (lights.size() > kMaxViewerLights) throw std::runtime_error("Too many viewer lights");
  std::vector<LightRecord> records;
  std::vector<float> iesFloats;
  std::map<std::string, std::pair<float, double>> profiles;  // path: start in the IES floats and flux
  // Rounds the length up to a multiple of 24 with zeros (25 floats become 48), so that a block
  // starts on a record boundary.
  auto padToRecord = [&] { iesFloats.resize((iesFloats.size() + 23) / 24 * 24, 0.0f); };
  for (const ViewerLight& light : lights) {
    if (!isValidViewerLight(light)) throw std::runtime_error("Invalid viewer light");
    LightRecord record = makeViewerLightRecord(light);
    if (light.type == ViewerLightType::ies) {
      auto known = profiles.find(light.iesFile);
      if (known == profiles.end()) {
        // A failed file is remembered as well, with start -1, so further lights naming it in this
        // list neither read nor log it again.
        std::pair<float, double> entry{-1.0f, 0.0};
        try {
          const ResampledIesProfile profile = resampleIesProfile(readIesFile(light.iesFile));
          const std::vector<float> block = packIesProfile(profile);
          // Must run before the start is taken, or the offset would point into the padding instead
          // of the block.
          padToRecord();
          entry = {static_cast<float>(iesFloats.size()), iesProfileFlux(profile)};
          iesFloats.insert(iesFloats.end(), block.begin(), block.end());
        } catch (const std::exception& e) {
          platform::writeLogLine("VIEWER LIGHT IES skipped reason=" + platform::logSafe(e.what()));
          entry = {-1.0f, 0.0};
        }
        known = profiles.emplace(light.iesFile, entry).first;
      }
      const auto [start, flux] = known->second;
      if (start >= 0.0f && flux > 0.0) {
        record.flags |= light_flag::iesProfile;
        record.dataReference = start;
        // Scales the profile so that its total flux equals the light's power: power 1000 with a
        // flux of 500 gives 2. A profile without positive flux leaves the light dark instead of
        // dividing by zero.
        record.intensity = static_cast<float>(light.power / flux);
      } else {
        record.intensity = 0.0f;
      }
    }
    records.push_back(record);
  }
  // The last block needs padding too, or the division by 24 would cut off its tail.
  padToRecord();
  std::vector<LightDataRecord> iesRecords(iesFloats.size() / 24);
  if (!iesRecords.empty()) std::memcpy(iesRecords.data(), iesFloats.data(), iesFloats.size() * sizeof(float));
  for (const LightRecord& record : records) validateSceneLights(record, iesFloats.size());
  return {std::move(records), std::move(iesRecords)};
}
