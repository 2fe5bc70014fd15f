#pragma once

// The rays of a camera whose ray is affine in the pixel position (every lens model but the
// panoramas), made in vector lanes: four at a time, or eight where the processor has AVX2. Each lane
// takes the operations, in the order, of the one-ray form (pixel to device coordinates, the affine
// origin and direction, normalize, the clip distances along the lens axis), so the rays are the same
// bit for bit whatever the width.

#include <cstdint>

#include "kernels/trace_math.h"

namespace platform::cpu_device {
struct TraceRay;
}

namespace kernels::trace {

struct AffineCamera {
  // The origin and the direction (not unit) at device coordinates (0, 0) and their steps along x and y.
  V3 origin00, originX, originY, direction00, directionX, directionY;
  V3 lensAxis;                      // the clip distances are measured along it
  float clipNear = 0, clipFar = 0;  // 0: no clip
};

// The rays through the pixels (x[k], y[k]) (trace pixels, fractions allowed) of a width x height
// trace, for k from 0 up to n rounded down to a multiple of four; returns that count (the caller makes
// the rest one at a time). eight: eight lanes at a time (only where the processor has AVX2), the last
// four in four.
std::uint32_t affineCameraRays(const AffineCamera& camera, const float* x, const float* y, std::uint32_t n, float width,
                               float height, platform::cpu_device::TraceRay* out, bool eight);

}  // namespace kernels::trace
