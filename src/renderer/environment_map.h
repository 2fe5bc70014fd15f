#pragma once

// The environment the path-tracing kernels light the scene from: a latitude-longitude radiance map of
// 1024 columns x 512 rows (four floats a texel: red, green, blue, 1; row 0 at the zenith, rows 256 to
// 511 below the horizon), and an alias table with one 16-byte record per texel for sampling it.

#include <array>
#include <cstdint>
#include <vector>

namespace environment_map {

constexpr std::uint32_t kColumns = 1024;
constexpr std::uint32_t kRows = 512;
constexpr std::uint32_t kTexels = kColumns * kRows;
constexpr std::uint32_t kFloats = kTexels * 4;
constexpr std::uint64_t kBytes = std::uint64_t{kFloats} * 4;  // 8,388,608
constexpr std::uint64_t kAliasBytes = std::uint64_t{kTexels} * 16;

// The polar angle of row j's centre, from +Z.
double rowTheta(std::uint32_t row);
// The solid angle of one texel of the row.
double texelSolidAngle(std::uint32_t row);
// The azimuth of column i's centre for the environment rotation (degrees), from +X towards +Y.
double columnPhi(std::uint32_t column, float environmentRotation);
// The unit direction of a texel centre.
std::array<double, 3> texelDirection(std::uint32_t row, std::uint32_t column, float environmentRotation);

}  // namespace environment_map

// One record of the alias table, as the kernels read it.
struct EnvironmentAliasRecord {
  std::uint32_t alias = 0;     // the texel taken when this record's own texel is rejected
  float acceptance = 1.0f;     // 0..1
  float density = 0.0f;        // probability density of the texel's direction per steradian
  std::uint32_t reserved = 0;  // 0
};
static_assert(sizeof(EnvironmentAliasRecord) == 16);

// The map is whole and every texel's red, green and blue are those of its first texel.
bool oneColourMap(const std::vector<float>& map);

// The alias table of a map: 99 % of the probability by luminance times solid angle, 1 % uniform over
// the sphere (all of it uniform when the map is black).
std::vector<EnvironmentAliasRecord> buildCloudAliasTable(const std::vector<float>& map);
