#pragma once

// The build of the walk collision world: started by the load thread once the GPU scene exists, run on
// a detached thread of its own (with helper threads it joins) from the scene arrays moved out of the
// Asset, and handed to the UI thread through a shared job.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "navigation/collision_world.h"
#include "scene/face_cutouts.h"
#include "scene/scene_array.h"
#include "scene/scene_geometry.h"

struct Asset;

namespace walk {

// The fixed figures of a build.
struct BuildSettings {
  float smallScatterSize = 0.5f;             // metres; 0 or less: no instance is scatter by its size
  std::uint32_t scatterInstanceMinimum = 16;  // instances a mesh needs before any scatter rule applies
  float scatterDensity = 100000.0f;          // triangles per square metre of box surface; 0 or less: no scatter meshes
  std::uint64_t scatterTriangles = 20000;    // collidable triangles; 0: this rule is off
  float floorCellSize = 0.5f;                // metres; 0 or less: no floor cells
  float floorCellHeight = 1.0f;              // metres; taller scatter gives no floor cells
  unsigned workerThreads = 1;                // mesh-build threads including the caller; 0: all hardware threads
};

// The settings of the world thread: the figures above, with half the hardware threads (at least one).
BuildSettings worldThreadSettings();

// A scene instance reduced to what collisions need.
struct WorldInstance {
  Affine transform;
  std::uint32_t mesh = 0;  // the low 24 bits of the instance's mesh word
};

// The scene as the build reads it. excluded holds one byte per triangle record (1: left out of
// collision) and may be shorter than the triangles.
struct SceneSpans {
  std::span<const Float3> positions;
  std::span<const std::uint32_t> indices;  // three per triangle, relative to the mesh's first vertex
  std::span<const std::uint8_t> excluded;
  std::span<const MeshRange> meshes;
  std::span<const WorldInstance> instances;
};

// Builds the world; throws on failure (allocation, threads that cannot start, a failed worker).
// Malformed data only drops the instances, meshes and triangles concerned.
std::shared_ptr<CollisionWorld> buildCollisionWorld(const SceneSpans& scene, const BuildSettings& settings);

// One worker of the parallel mesh build: takes the next position of the used-mesh list from the
// shared counter and builds that mesh, until the list is exhausted.
struct BvhBuildContext {
  std::atomic<std::size_t> next{0};
  std::span<const std::uint32_t> usedMeshes;  // mesh indices, largest first
  const SceneSpans* scene = nullptr;
  CollisionWorld* world = nullptr;
  std::vector<std::uint64_t>* excludedPerMesh = nullptr;  // one counter per mesh
};
void buildBvhWorker(BvhBuildContext& context);

// Test seam: called by the mesh-build workers before each mesh they build (null: nothing); a throw
// from it fails the build as any other failure in a worker would.
using MeshBuildProbe = void (*)(std::uint32_t mesh);
void setMeshBuildProbe(MeshBuildProbe probe);

// Triangle records beyond this count are split over chunk threads.
inline constexpr std::size_t kExclusionChunkThreshold = 0x100000;

// What decides which triangles are left out of collision: the triangle records (four words each),
// their face colours (one word each; a triangle beyond them counts as opaque) and the scene's cut-out
// layers. A triangle is left out when its face is an alpha cut-out.
struct ExclusionSource {
  std::span<const std::uint32_t> records;
  std::span<const std::uint32_t> colours;
  const FaceCutouts* cutouts = nullptr;  // null: no triangle is left out
};

// Sets bytes[k] to 1 for a cut-out triangle k, else 0, for the records first to end - 1.
void copyFlagBitChunk(const ExclusionSource& source, std::uint8_t* bytes, std::size_t first, std::size_t end);
// Sizes the bytes to the number of records and fills them, in up to 8 chunks on their own threads
// above the threshold; returns the number of chunks.
unsigned fillExclusionBytes(const ExclusionSource& source, std::vector<std::uint8_t>& bytes);

// Shared by the world thread and the UI thread: world and error are written before done is set and
// read only after done is seen true.
struct WorldJob {
  std::atomic<bool> done{false};
  std::shared_ptr<CollisionWorld> world;  // empty on failure
  std::string error;
};

// What the world thread owns: the scene arrays moved out of the Asset and what it derives from them.
struct Owned {
  SceneArray<Float3> positions;
  SceneArray<std::uint32_t> indices;
  std::vector<std::uint32_t> triangleRecords;  // four words per triangle
  SceneArray<std::uint32_t> faceColours;        // one word per triangle
  FaceCutouts cutouts;
  std::vector<MeshRange> meshRanges;
  std::vector<InstanceRecord> instanceRecords;
  std::vector<std::uint8_t> excluded;
  std::vector<WorldInstance> instances;
};

// The thread body: the exclusion bytes, the reduced instances, the build; the world or the error text
// goes to the job, the owned arrays are released, then done is set.
void worldThread(std::shared_ptr<WorldJob> job, std::shared_ptr<Owned> owned);

// Moves positions, indices, triangle records, face colours and instance records out of the asset,
// copies the mesh ranges and the cut-out layers and starts the detached world thread. Throws when the
// thread cannot start.
std::shared_ptr<WorldJob> buildWorldInBackground(Asset& asset);

}  // namespace walk
