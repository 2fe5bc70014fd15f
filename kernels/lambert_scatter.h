#pragma once

// The next directions of a bounce's plain Lambert vertices, drawn together: cosine samples taken
// into each vertex's shading frame (made here about its shading normal), and the rays that leave
// along them. Eight vertices at a time in vector lanes where the processor has AVX2, with the
// operations, in the order, of Frame's construction, sampleCosineHemisphere, Frame::toWorld,
// renormalize and leavingOrigin (so the same rays as one vertex at a time).
//
// With a light that is the same at every vertex but for its direction (an environment sampled
// uniformly and nothing else), the vertices' light samples are worked out here too: the cosines,
// the Lambert lobe's value and density, the power heuristic's weight, the contribution and the shadow
// ray's origin, with the operations, in the order, of the shading loop's light sample.

#include <array>
#include <cstdint>

namespace kernels::trace {

constexpr std::uint32_t kLambertBatch = 64;

// The light sample that every vertex of the batch gets but for its direction: its density (above 0),
// its radiance, and whether the power heuristic weighs it against the BSDF's density (else weight 1).
struct LambertLight {
  float pdf = 1;
  float radiance[3] = {0, 0, 0};
  bool weighed = true;
};

struct LambertBatch {
  template <typename T>
  using Lanes = std::array<T, kLambertBatch>;
  // In: the shading normal, the normal the direction must leave above, the surface's point and
  // geometric normal, and the two numbers of the sample.
  alignas(32) Lanes<float> nx, ny, nz;
  alignas(32) Lanes<float> gx, gy, gz;
  alignas(32) Lanes<float> px, py, pz, sx, sy, sz;
  alignas(32) Lanes<float> u1, u2;
  // In: the colour (the vertex's f cos is colour x cosine / pi), the roughness and the throughput of
  // the path that reached the vertex; with a light, also the light sample's unit direction.
  alignas(32) Lanes<float> cr, cg, cb, alpha, tr, tg, tb;
  alignas(32) Lanes<float> lx, ly, lz;
  // Out: the unit direction, its pdf, where the ray starts, and whether the path goes on (a sample
  // in the surface's plane or below the normal ends it); the growth of the path's cone angle,
  // sqrt(max(alpha, 0)) + 1/2; the throughput times the colour and whether that is finite with a
  // component above 0 (what the path needs to go on short of its depth).
  alignas(32) Lanes<float> wx, wy, wz, pdf, ox, oy, oz, spread, kr, kg, kb;
  alignas(32) Lanes<std::uint8_t> goesOn, flows;
  // Out, with a light: the light sample's contribution, where its shadow ray starts, and whether it
  // adds anything (the light above the geometric normal and the lobe's value above 0).
  alignas(32) Lanes<float> qr, qg, qb, hx, hy, hz;
  alignas(32) Lanes<std::uint8_t> lit;
};

// Fills the outputs of the first count entries (count at most kLambertBatch); the outputs after them,
// up to the next multiple of eight entries, may be written too.
// With a light, the light samples' outputs too.
void scatterLambert(LambertBatch& batch, std::uint32_t count, const LambertLight* light = nullptr);

}  // namespace kernels::trace
