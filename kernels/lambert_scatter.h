#pragma once

// The next directions of a bounce's plain Lambert vertices, drawn together: cosine samples taken
// into each vertex's shading frame (made here about its shading normal), and the rays that leave
// along them. Eight vertices at a time in vector lanes where the processor has AVX2, with the
// operations, in the order, of Frame's construction, sampleCosineHemisphere, Frame::toWorld,
// renormalize and leavingOrigin (so the same rays as one vertex at a time).

#include <array>
#include <cstdint>

namespace kernels::trace {

constexpr std::uint32_t kLambertBatch = 64;

struct LambertBatch {
  template <typename T>
  using Lanes = std::array<T, kLambertBatch>;
  // In: the shading normal, the normal the direction must leave above, the surface's point and
  // geometric normal, and the two numbers of the sample.
  alignas(32) Lanes<float> nx, ny, nz;
  alignas(32) Lanes<float> gx, gy, gz;
  alignas(32) Lanes<float> px, py, pz, sx, sy, sz;
  alignas(32) Lanes<float> u1, u2;
  // Out: the unit direction, its pdf, where the ray starts, and whether the path goes on (a sample
  // in the surface's plane or below the normal ends it).
  alignas(32) Lanes<float> wx, wy, wz, pdf, ox, oy, oz;
  alignas(32) Lanes<std::uint8_t> goesOn;
};

// Fills the outputs of the first count entries (count at most kLambertBatch); the outputs after them,
// up to the next multiple of eight entries, may be written too.
void scatterLambert(LambertBatch& batch, std::uint32_t count);

}  // namespace kernels::trace
