#pragma once

// The cloud layer as the environment bake uses it: how the sky lights the layer, and the layer
// composited over a sky texel. Until the layer's density model lands the layer is clear: it lets all
// sunlight through and leaves every texel as the sky made it.

#include <array>
#include <cstdint>

struct SkyParameters;
class DaylightSky;

// The derived record of the layer that every cloud operation reads.
struct CloudLayer {
  bool cloudsOn = false;
  float cloudCoverage = 0.0f;
  float cloudDensity = 0.0f;
  float cloudAltitude = 0.0f;
  float cloudThickness = 0.0f;
  float cloudScale = 0.0f;
  float cloudSeed = 0.0f;
  float cloudSoftness = 0.0f;
  float cloudCirrus = 0.0f;
  float cloudWindDirection = 0.0f;
  float cloudWindSpeed = 0.0f;
  float cloudOffsetX = 0.0f;
  float cloudOffsetY = 0.0f;
  float cloudTime = 0.0f;
  bool cloudShadowsOn = false;
  float cloudShadowStrength = 0.0f;
  bool cloudSceneWindow = false;
  std::uint32_t seedHash = 0;
  double base = 0.0;         // metres
  double top = 0.0;          // metres
  double extent = 0.0;       // horizontal feature size, metres
  double sigma = 0.0;        // extinction per metre
  double topSoftness = 0.0;
  std::array<double, 2> windOffset{};
};

CloudLayer cloudLayerParameters(const SkyParameters& parameters);

// The fraction of sunlight the layer lets through along the unit direction, 0..1; 1 at or below the
// horizon, and 1 everywhere while the layer is clear.
double cloudTransmittance(const CloudLayer& layer, const std::array<double, 3>& direction, double turbidity);

struct CloudLighting {
  std::array<double, 3> sun{};           // the sun colour that lights the layer
  std::array<double, 3> sunDirection{};  // the sky's sun direction
  std::array<double, 3> ambient{};       // the sky's irradiance on a horizontal plane, divided by pi
  std::array<double, 3> ground{};        // the ground radiance
  double turbidity = 0.0;
  std::array<double, 3> sunEffective{};  // the given sun colour when the parameters hold one, else sun
  double sunTransmittance = 1.0;         // the fraction of sunlight the layer lets through at the sun
  double sunHeight = 0.0;                // max(0, z of the sun direction)
};

CloudLighting cloudLighting(const SkyParameters& parameters, const DaylightSky& sky);

// Composites the layer over the texel's red, green, blue for the unit direction; footprint is the
// texel's angular size in radians, jitter a number in 0..1.
void cloudComposite(const CloudLighting& lighting, const std::array<double, 3>& direction, double footprint,
                    double jitter, float* texel, double stepFactor);
