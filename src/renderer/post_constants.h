#pragma once

// The post-processing constant block of a frame (624 bytes, 39 rows of 16) and the comparisons that
// tell a change of the post-processing settings from one that restarts the image.

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/bindings.h"

struct LightingSettings;

// The lighting constant block as the kernels read it (kernels::LightingConstants): the first 528 bytes
// of the settings record (exposure to skyModel) with the frame's changes (see fillPostConstants), then
// the block's own words.
struct PostConstants : kernels::LightingConstants {};

static_assert(sizeof(PostConstants) == kernels::kLightingConstantsBytes);

// The block of a frame. cloudsInSky tells that the kernels shade the sun through the clouds themselves.
PostConstants fillPostConstants(const LightingSettings& settings, std::uint32_t lightCount,
                                std::uint32_t environmentWord, bool cloudsInSky);

// Copies the post-processing group (exposure, grading, bloom and glare, physical exposure, lens
// effects, tone mapping, colour balance, mixing, curves and watermark) from source into destination.
void copyPostSettings(LightingSettings& destination, const LightingSettings& source);
// The post-processing groups are equal; a value that is not a number never equals.
bool samePostSettings(const LightingSettings& a, const LightingSettings& b);
// The records differ at most in the post-processing group.
bool sameExceptPost(const LightingSettings& a, const LightingSettings& b);
