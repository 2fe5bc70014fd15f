#pragma once

// What the sample scene must show where: a small CPU ray caster over the sample's own triangles finds,
// for every pixel of a camera's image, what the pixel sees (floor lit by the sun through the window,
// floor in the shadow that the sofa casts from the lamp, the glass ball, the gold ball, a wall), so
// that tests compare regions of rendered frames without hard-coded pixel boxes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/sample_package.h"

namespace testsupport {

using Point3 = std::array<float, 3>;

enum class SampleRegion : std::uint8_t { other, sunlitFloor, lampShadowFloor, glass, metal, wall, lamp };

// The unit vector toward the sun of the sample's place and time, as the player works it out.
Point3 sampleSunDirection();

// A pinhole camera as the renderer forms it from an orbit pose: the field of view spans the width.
struct PinholeCamera {
  Point3 eye, forward, right, up;
  float tanHalf = 1, aspect = 1;
  // The direction through a point of the image, in pixels from its top-left corner.
  Point3 direction(float x, float y, std::uint32_t width, std::uint32_t height) const;
};
PinholeCamera pinholeOf(const SampleCamera& camera, std::uint32_t width, std::uint32_t height);

// Per pixel (row after row) the region it lies in; a pixel counts only when nine rays spread over
// it all agree.
std::vector<SampleRegion> sampleRegions(const SampleCamera& camera, std::uint32_t width, std::uint32_t height);

// Mean RGB of the pixels of a region in an RGBA8 image (four bytes a pixel), and their count.
struct RegionMean {
  std::array<double, 3> rgb{};
  std::size_t pixels = 0;
  double luminance() const { return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]; }
};
RegionMean regionMean(const std::vector<std::uint8_t>& rgba, const std::vector<SampleRegion>& regions,
                      SampleRegion region);

// What a frame of the Entrance camera (RGBA8, width x height) must show, as test expectations: the
// sun's patch brighter than the floor the sofa hides from the lamp, glass and gold unlike the walls,
// gold redder than blue, the lamp's shade glowing. `what` names the frame in the messages.
void expectEntranceFrame(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                         const std::string& what);

// The distance between two mean colours (0..255 a channel).
double colourDistance(const RegionMean& a, const RegionMean& b);

// The mean squared difference of the RGB channels of two RGBA8 images of one size.
double meanSquaredDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace testsupport
