#pragma once

// Inside the CPU device: ray-tracing acceleration structures. A build turns the triangles or instance
// records found at GPU addresses into a ray-tracing scene owned by the structure, and the structure is
// registered at its destination address, so instance records, views and copies find it by address.
// The scene itself lives in embree_scenes.cpp, the one file that talks to the ray-tracing library.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"

namespace platform::cpu_device {

class TraceScene;  // the library's scene and what it needs while rays are traced (embree_scenes.cpp)

// One triangle geometry of a bottom-level build, read in place from host memory.
struct TriangleSource {
  const unsigned char* vertices = nullptr;  // first vertex
  std::uint64_t vertexStride = 12;
  std::uint32_t vertexCount = 0;
  const unsigned char* indices = nullptr;  // null: the vertices three by three
  DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
  std::uint32_t triangleCount = 0;
  std::optional<std::array<float, 12>> transform;  // 3 x 4 row-major, applied to the copied vertices
  bool opaque = true;
};

// One instance of a top-level build, decoded from its 64-byte record.
struct InstanceSource {
  float transform[12] = {};
  std::uint32_t instanceId = 0;
  std::uint32_t mask = 0;
  std::uint32_t flags = 0;
  std::uint32_t contribution = 0;  // InstanceContributionToHitGroupIndex
  std::shared_ptr<const class AccelerationStructure> bottomLevel;  // null: the instance is skipped
};

// Build quality, from the build flags.
enum class BuildQuality { low, medium, high };

class AccelerationStructure {
 public:
  bool topLevel = false;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_NONE;
  std::uint32_t elementCount = 0;   // instances, or triangles over all geometries
  std::uint32_t geometryCount = 0;  // bottom level
  std::uint64_t currentBytes = 0;   // the size the structure takes now (model)
  std::uint64_t compactedBytes = 0; // the size a compacting copy gives (model)
  std::shared_ptr<TraceScene> scene;
};

// --- The registry of built structures -------------------------------------------------------------------
// Structures are found by the host address of their first byte in device memory, which is unique
// among all live buffers of all devices.

std::shared_ptr<const AccelerationStructure> structureAt(const unsigned char* memory);
void registerStructure(const unsigned char* memory, std::shared_ptr<const AccelerationStructure> structure);
// A buffer goes away: every structure inside [memory, memory + bytes) is forgotten.
void forgetStructures(const unsigned char* memory, std::uint64_t bytes);

// Sizes of one build: the model's, changed by the test override when one is set.
AccelerationStructureSizes sizesOf(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs);

// --- The ray-tracing library (embree_scenes.cpp) ------------------------------------------------------

BuildQuality qualityOf(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags);
std::shared_ptr<TraceScene> buildTriangleScene(const std::vector<TriangleSource>& geometries, BuildQuality quality,
                                               bool updatable);
// Moves the vertices of a scene built by buildTriangleScene with updatable set; the triangles (count,
// indices and flags) are those of the build. False when the geometries do not match the scene.
bool refitTriangleScene(TraceScene& scene, const std::vector<TriangleSource>& geometries);
std::shared_ptr<TraceScene> buildInstanceScene(const std::vector<InstanceSource>& instances, BuildQuality quality);
// Takes new instance records for a scene built by buildInstanceScene from as many instances.
bool updateInstanceScene(TraceScene& scene, const std::vector<InstanceSource>& instances);

}  // namespace platform::cpu_device
