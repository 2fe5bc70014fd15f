#pragma once

// The procedural cloud layer: a slab of cumulus over a spherical Earth whose top touches the world's
// origin (Z up, metres) and a thin cirrus shell 8 km up. The noise, the density model, how much sun a
// direction lets through, how the sky lights the layer, and the layer composited over a sky texel.
// Every function here is pure and thread-safe.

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

// Gradient noise over the plane, about -1..1; the 32-bit hash of the seed and the integer cell picks
// one of 16 gradients per corner.
double gradientNoise2(double x, double y, std::uint32_t seed);
// Fractal sum of gradientNoise2 in 0..1; a fractional octave count weights the last octave by its
// fraction.
double fbm2(double x, double y, double octaves, std::uint32_t seed);
// Gradient noise in space over the 12 edge gradients, unscaled.
double gradientNoise3(double x, double y, double z, std::uint32_t seed);

// Cumulus density 0..1 at world x, y and a height given as a fraction 0..1 of the slab; detail is the
// count of erosion octaves (0 for none, which also skips the domain warp).
double cumulusDensity(const CloudLayer& layer, double x, double y, double height, double octaves, double detail);
// Optical depth of the cirrus shell along the unit direction; 0 without cirrus or below the horizon.
double cirrusOpticalDepth(const CloudLayer& layer, const std::array<double, 3>& direction, double octaves);

// The fraction of sunlight the layer lets through along the unit direction, 0..1; 1 at or below the
// horizon.
double cloudTransmittance(const CloudLayer& layer, const std::array<double, 3>& direction, double turbidity);

// The direction toward a sun at the azimuth and elevation in degrees, the elevation clamped to 0.5..90.
std::array<double, 3> cloudSunDirection(double azimuthDegrees, double elevationDegrees);

struct CloudLighting {
  CloudLayer layer;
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

// What cloudComposite does to a texel of a direction above the horizon, per channel:
// texel := max(0, (texel x cirrusTransmittance + cirrus) x rest + light).
struct CloudLayerEffect {
  double cirrusTransmittance = 1.0;
  std::array<double, 3> cirrus{};
  double rest = 1.0;
  std::array<double, 3> light{};
};
CloudLayerEffect cloudLayerEffect(const CloudLighting& lighting, const std::array<double, 3>& direction,
                                  double footprint, double jitter, double stepFactor);
void applyCloudLayerEffect(const CloudLayerEffect& effect, float* texel);

// The largest spacing (1, 2, 4, ... up to `most`) of a lattice of directions, `footprint` radians apart
// per step, between the heights upper and lower (the z of unit directions, upper the higher), at which
// the finest noise that cloudComposite reads there is smooth: neighbouring lattice rays stay within
// 0.15 of its cell where they leave the cumulus slab and meet the cirrus shell.
int cloudLatticeSpacing(const CloudLighting& lighting, double upper, double lower, double footprint,
                        double stepFactor, int most);
