#pragma once

// The cloud backdrop: the sky with its cloud layer at high resolution, shown where rays leave the
// scene. Row a covers the polar angle (a + 0.5) pi / (W / 2) from +Z, so the upper W / 4 rows are the
// sky and the last two lie just below the horizon with the ground colour; columns follow the
// environment map's azimuths.

#include <array>
#include <cstdint>
#include <vector>

struct SkyParameters;

// W x (W / 4 + 2) texels of four floats, the sky rows softened by a (1 4 6 4 1) / 16 blur.
std::vector<float> bakeCloudBackdrop(const SkyParameters& parameters, std::uint32_t width,
                                     const std::array<float, 3>& ground);

// One shared-exponent word per texel of four floats (9-bit mantissas of red, green and blue, then a
// 5-bit exponent with bias 15); negative and non-finite components become 0, large ones 65408.
std::vector<std::uint32_t> packSharedExponent(const std::vector<float>& image);
