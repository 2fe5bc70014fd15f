#pragma once

// A package whose textures stream: one quad (x and z within 2, in the plane y = 0) faced by the
// camera from (0, -6, 0), split into vertical strips, one material layer each, textured only from a
// BC1 albedo array (materials.k3bc) whose layers are not pinned (flag bit 0 set), lit by a uniform sky.
// The texture coordinates span `uvSpan` of each layer across its strip, so the pixel footprint asks
// for the level the test wants.

#include <cstdint>

#include "support/scene_package_writer.h"

namespace testsupport {

struct StreamedTextureSpec {
  std::uint32_t size = 1024;   // layer edge, a power of two
  std::uint32_t layers = 1;    // strips across the quad
  float uvSpan = 0.25f;        // texture coordinates across one strip (and up the quad)
  // levelColours: every level one colour of streamedLevelColour; else a checker of 2 x 2 texel
  // squares in black and white at level 0, each level below the box filter of the one above.
  bool levelColours = true;
  bool pinned = false;         // flag bit 0 clear: the layers are always whole
  float fieldOfView = 60.0f;   // the project's (and the test's) field of view across the width
};

// The colour (RGBA8, red in the low byte) of every texel of a level in the levelColours layers.
std::uint32_t streamedLevelColour(std::uint32_t level);

ScenePackageSpec streamedTexturePackageSpec(const StreamedTextureSpec& spec);
ManifestBuilder streamedTexturePackageManifest(const StreamedTextureSpec& spec);

}  // namespace testsupport
