#include "renderer/cloud_layer.h"

#include <numbers>

#include "renderer/daylight_sky.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"
#include "renderer/sky_sun.h"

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
