#pragma once

// The scene geometry file scene.olr: instanced unique meshes (positions, triangle indices, one
// colour word per triangle) and object instances (a mesh reference and a 3 x 4 transform). Read in
// two passes: the header pass counts everything and checks the file length, the payload pass (by
// default on several threads with positioned reads) fills the arrays.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "scene/scene_array.h"

struct Float3 {
  float x, y, z;
};
static_assert(sizeof(Float3) == 12);

struct MeshRange {
  std::uint32_t firstVertex;
  std::uint32_t firstTriangle;
  std::uint32_t vertexCount;
  std::uint32_t triangleCount;
};
static_assert(sizeof(MeshRange) == 16);

// Laid out as a ray-tracing instance description.
struct InstanceRecord {
  float transform[12];             // three rows of four
  std::uint32_t instanceIdAndMask;  // mesh index in the low 24 bits, mask 0xFF in the high 8
  std::uint32_t contributionAndFlags;
  std::uint64_t accelerationStructure;
};
static_assert(sizeof(InstanceRecord) == 64);

struct SceneCounts {
  std::uint64_t meshes = 0;
  std::uint64_t instances = 0;
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  std::uint64_t largestMesh = 0;
};

struct MeshSize {
  std::uint32_t vertices;
  std::uint32_t triangles;
};

struct SceneGeometry {
  SceneArray<Float3> positions;
  SceneArray<std::uint32_t> indices;
  SceneArray<std::uint32_t> faceColours;
  std::vector<MeshRange> meshes;
  std::vector<InstanceRecord> instances;
  std::uint32_t movingInstance = 0;
};

// False only when HALVANE_PARALLEL_SCENE_READ has 1 to 3 characters and begins with "0".
bool parallelSceneReadEnabled();

// Fills meshes, positions, indices, face colours and instances with positioned reads on up to 8
// threads. False when a read failed; the two flags report a bad index and a bad instance.
bool readSceneFileParallel(const std::filesystem::path& path, const std::vector<MeshSize>& meshSizes,
                           std::uint32_t instanceCount, std::vector<MeshRange>& meshes, SceneArray<Float3>& positions,
                           SceneArray<std::uint32_t>& indices, SceneArray<std::uint32_t>& faceColours,
                           std::vector<InstanceRecord>& instances, bool& badIndex, bool& badInstance);

// Reads scene.olr under its load stage. capacityCheck runs between the header pass and the payload
// pass with the counts; headerMark runs before the parallel payload pass. allowParallel false
// keeps the sequential reader.
void readSceneFile(const std::filesystem::path& path, SceneGeometry& out,
                   const std::function<void(const SceneCounts&)>& capacityCheck,
                   const std::function<void()>& headerMark, bool allowParallel = true);

// The instance record of a mesh index and transform.
InstanceRecord makeInstanceRecord(std::uint32_t meshIndex, const float* transform);
