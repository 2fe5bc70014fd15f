#pragma once

// Section cuts as the path-tracing kernels see them: the unit planes and flag word of one clipper,
// whether a list cuts anything, and the 784-byte clip constant block (49 rows of 16 bytes) packed from
// the effective clipper list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "documents/clippers.h"

// Rows of the block after row 0.
inline constexpr std::uint32_t kClipRows = 48;
inline constexpr std::size_t kClipBlockBytes = (kClipRows + 1) * 16;

// The block as 32-bit words (floats stored by their bits), little-endian on the GPU.
using ClipConstantBlock = std::array<std::uint32_t, kClipBlockBytes / 4>;

// The unit planes [nx, ny, nz, d] (a point p is on a plane when n . p + d = 0): a mesh clipper's valid
// planes (at most 24), or a section plane's one plane; none when the values cannot make one.
std::vector<std::array<double, 4>> clipPlanes(const Clipper& clipper);
// Present, enabled, with a plane, and not an "only these instances" clipper without instances.
bool clipperActive(const Clipper& clipper);
// The flag word of an active clipper, 0 for an inactive one.
std::uint32_t clipperFlags(const Clipper& clipper);
// True when any of the first eight clippers is active.
bool clippersActive(const std::vector<Clipper>& clippers);
// The block of the effective list: at most the first eight clippers, the active ones that fit.
ClipConstantBlock clipConstants(const std::vector<Clipper>& clippers);
// The log line of one clipper of the effective list.
std::string clipperLogLine(std::size_t slot, const Clipper& clipper);
