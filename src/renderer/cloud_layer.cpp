#include "renderer/cloud_layer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "renderer/daylight_sky.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"
#include "renderer/sky_sun.h"

CloudLayer cloudLayerParameters(const SkyParameters& p) {
  CloudLayer l;
  l.cloudsOn = p.cloudsOn;
  l.cloudCoverage = p.cloudCoverage;
  l.cloudDensity = p.cloudDensity;
  l.cloudAltitude = p.cloudAltitude;
  l.cloudThickness = p.cloudThickness;
  l.cloudScale = p.cloudScale;
  l.cloudSeed = p.cloudSeed;
  l.cloudSoftness = p.cloudSoftness;
  l.cloudCirrus = p.cloudCirrus;
  l.cloudWindDirection = p.cloudWindDirection;
  l.cloudWindSpeed = p.cloudWindSpeed;
  l.cloudOffsetX = p.cloudOffsetX;
  l.cloudOffsetY = p.cloudOffsetY;
  l.cloudTime = p.cloudTime;
  l.cloudShadowsOn = p.cloudShadowsOn;
  l.cloudShadowStrength = p.cloudShadowStrength;
  l.cloudSceneWindow = p.cloudSceneWindow;
  const double seed = std::isnan(p.cloudSeed) ? 0.0 : std::round(std::clamp(static_cast<double>(p.cloudSeed), 0.0, 1e6));
  l.seedHash = 12345u + static_cast<std::uint32_t>(seed) * 0x9e3779b1u;
  l.base = std::clamp(static_cast<double>(p.cloudAltitude), 50.0, 20000.0);
  l.top = l.base + std::clamp(static_cast<double>(p.cloudThickness), 20.0, 8000.0);
  l.extent = std::clamp(static_cast<double>(p.cloudScale), 0.05, 50.0) * 1000.0;
  l.sigma = std::clamp(static_cast<double>(p.cloudDensity), 0.0, 4.0) * 0.04;
  l.topSoftness = std::clamp(static_cast<double>(p.cloudSoftness), 0.0, 1.0) * 0.36 + 0.04;
  const double w = static_cast<double>(p.cloudWindDirection) * std::numbers::pi / 180.0;
  const double travel = static_cast<double>(p.cloudWindSpeed) * p.cloudTime;
  l.windOffset = {p.cloudOffsetX + std::sin(w) * travel, p.cloudOffsetY + std::cos(w) * travel};
  return l;
}

double cloudTransmittance(const CloudLayer&, const std::array<double, 3>&, double) { return 1.0; }

CloudLighting cloudLighting(const SkyParameters& p, const DaylightSky& sky) {
  CloudLighting out;
  out.sun = skySunColour(p);
  out.sunDirection = sky.sunDirection();
  out.turbidity = p.turbidity;
  out.sunEffective =
      p.sunColourGiven ? std::array<double, 3>{p.sunColour[0], p.sunColour[1], p.sunColour[2]} : out.sun;
  out.sunTransmittance = 1.0;
  out.sunHeight = out.sunDirection[2] > 0.0 ? out.sunDirection[2] : 0.0;
  const std::array<double, 3> e = skyHorizontalIrradiance(sky, p.environmentRotation);
  for (int c = 0; c < 3; ++c) {
    out.ambient[c] = e[c] / std::numbers::pi;
    out.ground[c] =
        (out.sunEffective[c] * out.sunHeight * out.sunTransmittance + e[c]) * p.groundAlbedo / std::numbers::pi;
  }
  return out;
}

void cloudComposite(const CloudLighting&, const std::array<double, 3>&, double, double, float*, double) {}
