#pragma once

// The post-processing constant block of a frame (624 bytes, 39 rows of 16) and the comparisons that
// tell a change of the post-processing settings from one that restarts the image.

#include <array>
#include <cstddef>
#include <cstdint>

struct LightingSettings;

struct PostConstants {
  // The first 528 bytes of the settings record (exposure to skyModel), as 32-bit words, with the
  // frame's changes (see fillPostConstants).
  std::array<float, 132> lighting{};
  std::uint32_t lightCount = 0;
  std::uint32_t environmentWord = 0;
  std::array<std::uint32_t, 2> reserved0{};
  std::array<float, 3> whiteBalanceRow0{};
  std::uint32_t reserved1 = 0;
  std::array<float, 3> whiteBalanceRow1{};
  std::uint32_t reserved2 = 0;
  std::array<float, 3> whiteBalanceRow2{};
  std::array<std::uint32_t, 6> reserved3{};
  std::uint32_t flags = 0;  // bit 0 the environment is mirrored, bit 1 the sun disc is invisible
  std::array<std::uint32_t, 2> reserved4{};
};

static_assert(sizeof(PostConstants) == 624, "the post constants are 39 rows of 16 bytes");
static_assert(offsetof(PostConstants, lightCount) == 528);
static_assert(offsetof(PostConstants, whiteBalanceRow0) == 544);
static_assert(offsetof(PostConstants, whiteBalanceRow1) == 560);
static_assert(offsetof(PostConstants, whiteBalanceRow2) == 576);
static_assert(offsetof(PostConstants, flags) == 612);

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
