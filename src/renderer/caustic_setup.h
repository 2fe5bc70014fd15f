#pragma once

// Caustic generators and the set-up of a frame's caustic photons, apart from the renderer: the class
// of every material and mesh, the role of an instance, the bounding spheres the photons are aimed at,
// the light sources, the random numbers and the rows of 16 bytes the photon kernels read (their
// layout is in kernels/trace_caustics.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/scene_bounds.h"
#include "scene/light_record.h"
#include "scene/scene_geometry.h"

struct LightingSettings;

namespace caustics {

inline constexpr std::uint8_t kNeverCaustic = 128;   // the material never takes part
inline constexpr std::uint8_t kWaterLayerClass = 8;  // the class bit of a water-layer material
inline constexpr std::size_t kMaxSpheres = 32;
inline constexpr std::size_t kMaxSources = 16;
inline constexpr std::uint32_t kHeaderRows = 200;
inline constexpr std::uint64_t kMinRowsBytes = 4224;

// The photons a frame shoots at the quality: 131,072 below 1, 262,144 at 1, 524,288 above.
std::uint32_t photonCount(std::int32_t quality);

// The class of every material of the table (28 words per material, 4-word extension records in the
// same table) from its words and the scene's per-material caustic flags; material 0 gets 0.
std::vector<std::uint8_t> causticMaterialFlags(const std::vector<std::uint32_t>& table, std::size_t materialCount,
                                               const std::vector<std::uint8_t>& hostFlags);

// What one mesh's faces make of it: its base flags and its sorted list of refractive materials.
struct MeshClass {
  std::uint8_t base = 0;
  std::vector<std::uint32_t> materials;
};
MeshClass classifyCausticMesh(const std::uint32_t* faceRecords, std::size_t faceWords, const MeshRange& mesh,
                              const std::vector<std::uint8_t>& materialFlags);
// The base flags plus 8 when a material of the list is a water layer.
std::uint8_t meshFlag(const MeshClass& mesh, const std::vector<std::uint8_t>& waterLayers);

// An instance of a flagged mesh: its role (1 generator or other, 3 thin vertical pane) and whether
// photons are aimed at it.
struct InstanceRole {
  std::uint8_t role = 1;
  bool generator = false;
};
InstanceRole classifyCausticInstance(const float (&transform)[3][4], const SceneBox& meshBox, std::uint8_t meshFlag);

struct Sphere {
  float x = 0, y = 0, z = 0, radius = 0;
};
// At most limit spheres around the boxes: one per box while they are few, else Morton-ordered groups.
std::vector<Sphere> clusterCausticSpheres(const std::vector<SceneBox>& boxes, std::size_t limit);

struct CausticSource {
  std::uint32_t kind = 0;  // 0 the sun, 1 a local light, 2 a directional light
  std::uint32_t lightIndex = 0;
  float power = 0;
  float position[3]{};
};
static_assert(sizeof(CausticSource) == 24);

// The sun and the enabled local lights of the host light list, in that order.
std::vector<CausticSource> causticSources(const LightingSettings& settings, const std::vector<LightRecord>& lights);

// The published 64-bit generator.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}
  std::uint64_t next();
  float uniform() { return static_cast<float>(next() >> 40) * 0x1.0p-24f; }

 private:
  std::uint64_t state_;
};

// A uniformly distributed rotation, row-major, from three numbers of the generator.
std::array<float, 9> randomRotation(SplitMix64& random);

struct SetupInput {
  std::vector<Sphere> spheres;
  std::vector<CausticSource> sources;
  std::uint32_t photons = 0;
  std::uint32_t sampleIndex = 0;
  std::uint32_t frameNumber = 0;
  std::array<float, 3> sceneCentre{};
  float sceneRadius = 0;
  std::vector<std::uint8_t> hostFlags;
  std::vector<std::uint8_t> instanceRoles;
};

using Row = std::array<std::uint32_t, 4>;

struct SetupRows {
  std::vector<Row> rows;
  std::uint32_t sources = 0;  // n
  std::uint32_t spheres = 0;  // S
  std::uint32_t levelMask = 0;
  bool active = false;
};
SetupRows buildCausticSetupRows(const SetupInput& input);

// Whether two sets of rows shoot photons from the same sources at the same spheres with the same
// flags and count: they differ at most in the sample's gather radius and the random numbers (rows 0
// to 4 but the photon count and the active flag).
bool samePhotonSetup(const std::vector<Row>& a, const std::vector<Row>& b);

// Sphere j's share of the directions from source s: 2 pi (1 - cos) of its cone for a local light
// (4 pi from inside), pi r^2 for the sun and directional lights.
float sphereCoverage(const CausticSource& source, const Sphere& sphere);

}  // namespace caustics
