#pragma once

// What the GGX energy table ("ggx-energy.bin" in the kernel folder) means. The build's generator
// writes it from these definitions and the kernels read it as a 64 x 64 float texture; both take the
// axes, the channels and the integrand from here. The build also compiles the same texels into the
// kernels (kernels/ggx_energy_builtin.h), for scenes that bind no table.
//
// Axes: texel (x, y) holds the values at its centre, mu = cos(theta_view) = (x + 0.5) / 64 and the
// GGX width alpha = (y + 0.5) / 64 (alpha, not its square root). A kernel samples at u = mu, v = alpha
// with bilinear filtering, clamped at the edges.
//
// Channels:
//   R = 1 - E(mu, alpha): the energy that single scattering misses, where E is the directional albedo
//       of a GGX microfacet reflector with Fresnel 1 and height-correlated Smith masking-shadowing:
//       E(mu, alpha) = integral over the hemisphere of D G2 / (4 mu cos(theta_light)) cos(theta_light);
//   G = E_avg(alpha) = 2 * integral over mu of E(mu, alpha) mu: the cosine-weighted average albedo,
//       at least the smallest positive half so that 1 - E_avg never divides by more than it holds;
//   B = 0, A = 1.
// The multiple-scattering lobe that restores the missing energy (for Fresnel 1) is
//   f_ms(mu_o, mu_i) = R(mu_o) R(mu_i) / (pi (1 - G)).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/half_float.h"

namespace ggx_energy_table {

inline constexpr int kSize = 64;
inline constexpr const char* kFileName = "ggx-energy.bin";
// Hammersley points per texel of the build's table.
inline constexpr std::uint32_t kSamples = 4096;

inline double texelCosine(int x) { return (x + 0.5) / kSize; }
inline double texelAlpha(int y) { return (y + 0.5) / kSize; }

// Smith's Lambda of GGX for a direction at cosine mu to the normal.
inline double smithLambda(double mu, double alpha) {
  if (mu >= 1.0) return 0.0;
  const double tan2 = (1.0 - mu * mu) / (mu * mu);
  return 0.5 * (std::sqrt(1.0 + alpha * alpha * tan2) - 1.0);
}

// The radical inverse in base 2 of i, for the second coordinate of a Hammersley point set.
inline double radicalInverse2(std::uint32_t i) {
  i = (i << 16) | (i >> 16);
  i = ((i & 0x55555555u) << 1) | ((i & 0xAAAAAAAAu) >> 1);
  i = ((i & 0x33333333u) << 2) | ((i & 0xCCCCCCCCu) >> 2);
  i = ((i & 0x0F0F0F0Fu) << 4) | ((i & 0xF0F0F0F0u) >> 4);
  i = ((i & 0x00FF00FFu) << 8) | ((i & 0xFF00FF00u) >> 8);
  return static_cast<double>(i) * (1.0 / 4294967296.0);
}

// E(mu, alpha) by sampling the visible normals of the view direction with a Hammersley set of
// `samples` points: each sample weighs G2 / G1 of the reflected direction.
inline double directionalAlbedo(double mu, double alpha, std::uint32_t samples) {
  const double vx = std::sqrt(std::max(0.0, 1.0 - mu * mu)), vz = mu;
  // The view direction in the stretched (alpha = 1) configuration, and a frame around it.
  double hx = alpha * vx, hz = vz;
  const double hl = std::sqrt(hx * hx + hz * hz);
  hx /= hl;
  hz /= hl;
  const double t1x = 0.0, t1y = 1.0;                 // perpendicular to the view, in the surface
  const double t2x = -hz, t2y = 0.0, t2z = hx;       // the view's plane: cross(view, t1)
  const double lambdaView = smithLambda(mu, alpha);
  const double pi = 3.14159265358979323846;
  double sum = 0.0;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double u1 = (i + 0.5) / samples, u2 = radicalInverse2(i);
    const double r = std::sqrt(u1), phi = 2.0 * pi * u2;
    const double p1 = r * std::cos(phi);
    double p2 = r * std::sin(phi);
    const double s = 0.5 * (1.0 + hz);
    p2 = (1.0 - s) * std::sqrt(std::max(0.0, 1.0 - p1 * p1)) + s * p2;
    const double pn = std::sqrt(std::max(0.0, 1.0 - p1 * p1 - p2 * p2));
    // The sampled normal in the stretched configuration, then unstretched.
    const double nx = p1 * t1x + p2 * t2x + pn * hx;
    const double ny = p1 * t1y + p2 * t2y;
    const double nz = p2 * t2z + pn * hz;
    double mx = alpha * nx, my = alpha * ny, mz = std::max(0.0, nz);
    const double ml = std::sqrt(mx * mx + my * my + mz * mz);
    if (ml <= 0.0) continue;
    mx /= ml;
    my /= ml;
    mz /= ml;
    const double vDotM = vx * mx + vz * mz;
    const double lz = 2.0 * vDotM * mz - vz;  // the reflected direction's cosine to the normal
    if (lz <= 0.0) continue;
    const double g1 = 1.0 / (1.0 + lambdaView);
    const double g2 = 1.0 / (1.0 + lambdaView + smithLambda(std::min(lz, 1.0), alpha));
    sum += g2 / g1;
  }
  return sum / samples;
}

// The texels of the table, four halves each (R, G, B, A), row after row of alpha.
inline std::vector<std::uint16_t> tableTexels(std::uint32_t samples = kSamples) {
  constexpr std::uint16_t kSmallestPositiveHalf = 0x0001;
  std::vector<std::uint16_t> halfs(static_cast<std::size_t>(kSize) * kSize * 4);
  std::vector<double> albedo(kSize);
  for (int y = 0; y < kSize; ++y) {
    const double alpha = texelAlpha(y);
    double average = 0.0;
    for (int x = 0; x < kSize; ++x) {
      const auto at = static_cast<std::size_t>(x);
      albedo[at] = std::clamp(directionalAlbedo(texelCosine(x), alpha, samples), 0.0, 1.0);
      average += 2.0 * albedo[at] * texelCosine(x) / kSize;
    }
    std::uint16_t averageHalf = platform::floatToHalf(static_cast<float>(std::clamp(average, 0.0, 1.0)));
    if (averageHalf == 0) averageHalf = kSmallestPositiveHalf;
    for (int x = 0; x < kSize; ++x) {
      std::uint16_t* texel = &halfs[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4];
      texel[0] = platform::floatToHalf(static_cast<float>(1.0 - albedo[static_cast<std::size_t>(x)]));
      texel[1] = averageHalf;
      texel[2] = 0x0000;
      texel[3] = 0x3C00;
    }
  }
  return halfs;
}

}  // namespace ggx_energy_table
