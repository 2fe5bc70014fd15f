// The streamed scene's operations: the five stream buffers that stand in for the geometry buffers, the static
// top level over a mapped descriptor buffer, and the stream buffers' bookkeeping.

#include <algorithm>
#include <cstring>
#include <string>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/stream_scene.h"

namespace {
namespace stream_scene_local {

// Capacity in bytes given to each of the five stream buffers.
constexpr std::uint64_t kStreamBufferBytes = 65536;
// Elements per material record: create divides the record array's size by it, so 84 elements count
// as 3 layers.
constexpr std::uint64_t kMaterialRecordWords = 28;
constexpr std::uint64_t kFirstDescriptorCapacity = 1024;

// Indexed by slot number, so the order must match the cases of streamRole.
constexpr const char* kSlotNames[5] = {"vertex positions (stream)", "triangle indices (stream)", "face colours (stream)",
                                       "material face records (stream)", "shading normals (stream)"};

}  // namespace stream_scene_local
}  // namespace

// Slot 4 falls to the default, as would any larger index.
SceneBuffers::Geometry streamRole(std::size_t slot) {
  switch (slot) {
    case 0: return SceneBuffers::Geometry::positions;
    case 1: return SceneBuffers::Geometry::indices;
    case 2: return SceneBuffers::Geometry::faceColours;
    case 3: return SceneBuffers::Geometry::faceRecords;
    default: return SceneBuffers::Geometry::shadingNormals;
  }
}

// A ray considers an instance only when its own mask ANDed with the instance's mask is nonzero, so
// mask 0 hides this one from every ray.
D3D12_RAYTRACING_INSTANCE_DESC emptyInstanceDesc() {
  D3D12_RAYTRACING_INSTANCE_DESC d{};
  d.Transform[0][0] = d.Transform[1][1] = d.Transform[2][2] = 1.0f;
  d.InstanceID = 0;
  d.InstanceMask = 0;
  d.InstanceContributionToHitGroupIndex = 0;
  d.Flags = 0;
  d.AccelerationStructure = 0;
  return d;
}

// The call to start() comes first because it replaces the state and the slots; the pointers used
// below are null before the first start.
void StreamSceneOps::create(Renderer& r, std::int32_t /*kind*/, std::uint64_t /*reserve*/, bool /*keep*/) {
  using namespace stream_scene_local;
  r.streamScene_.start();
  // Integer division drops a partial record and the floor of 1 covers the rest: 27 elements give
  // 0, stored as 1.
  r.streamScene_.state()->layers =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(r.sceneBuffers_.baselineMaterialRecords().size() / kMaterialRecordWords, 1));
  for (std::size_t i = 0; i < 5; ++i) {
    StreamBufferSlot& slot = (*r.streamScene_.slots())[i];
    slot.reset();
    r.createBuffer(slot.buffer, kStreamBufferBytes, D3D12_HEAP_TYPE_DEFAULT,
                   D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, false, kSlotNames[i]);
    slot.words[1] = kStreamBufferBytes;
    // The slot and the renderer must end up holding the same buffer, because pruneResourceCache
    // empties a slot whose buffer differs from that of its role.
    if (r.sceneBuffers_.geometry(streamRole(i)).Get() != slot.buffer.Get())
      r.sceneBuffers_.adoptGeometry(streamRole(i), slot.buffer);
  }
}

void StreamSceneOps::buildStaticTlas(Renderer& r) {
  using namespace stream_scene_local;
  StreamSceneState& state = *r.streamScene_.state();
  // An empty scene still builds over one descriptor, the one nothing can hit.
  const std::uint64_t a = std::max<std::uint64_t>(r.sceneInstances.count(), 1);
  if (state.descriptorCapacity < a) {
    // Half as much again is reserved so that a slowly growing scene does not reallocate each time:
    // 1 instance gives 1024 entries, 2000 give 3000.
    const std::uint64_t capacity = std::max(a + a / 2, kFirstDescriptorCapacity);
    // The old buffer is unmapped before createBuffer replaces it, and the pointer is cleared so
    // that it does not outlive its mapping.
    if (state.descriptorBuffer && state.mappedDescriptors) state.descriptorBuffer->Unmap(0, nullptr);
    state.mappedDescriptors = nullptr;
    r.createBuffer(state.descriptorBuffer, capacity * 64, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ,
                   false, "static TLAS instance descs (stream)");
    // The empty range tells the driver that the CPU will not read this memory.
    const D3D12_RANGE nothingRead{0, 0};
    throwIfFailed(state.descriptorBuffer->Map(0, &nothingRead, &state.mappedDescriptors), "Map stream instance descs");
    state.descriptorCapacity = capacity;
  }
  if (r.sceneInstances.descs().empty()) {
    const D3D12_RAYTRACING_INSTANCE_DESC empty = emptyInstanceDesc();
    std::memcpy(state.mappedDescriptors, &empty, 64);
  } else {
    // One descriptor is 64 bytes. The GPU reads them when the recorded build executes, not now, so
    // they must stay unchanged until then.
    std::memcpy(state.mappedDescriptors, r.sceneInstances.descs().data(), 64 * a);
  }

  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs{};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  inputs.NumDescs = static_cast<UINT>(a);
  inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  // Taken after any growth above, since a new buffer has a new address.
  inputs.InstanceDescs = state.descriptorBuffer->GetGPUVirtualAddress();
  ComPtr<ID3D12Device5> device5;
  throwIfFailed(r.device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "Ray-tracing device");
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info{};
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &info);
  const std::uint64_t size = info.ResultDataMaxSizeInBytes;
  // The structure keeps its memory while the size it needs stays within three quarters of it and all of it.
  AccelerationScenes& scenes = r.accelerationScenes;
  // With 1000 bytes kept, needs of 750 to 1000 reuse the structure, while 749 or 1001 replace it.
  if (!scenes.staticTopLevel() || size > state.keptStaticSize ||
      size < state.keptStaticSize - state.keptStaticSize / 4) {
    // Changes only on replacement, so later needs are compared with the allocated size and not
    // with the last build's need.
    state.keptStaticSize = size;
    scenes.dropStaticTopLevel();
    ComPtr<ID3D12Resource> tlas;
    r.createBuffer(tlas, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true,
                   "static TLAS (stream)");
    scenes.takeStaticTopLevel(std::move(tlas));
  }
  ID3D12Resource* staticTlas = scenes.staticTopLevel();
  state.staticScratchSize = info.ScratchDataSizeInBytes;
  // The floor of 256 applies to the allocation only; staticScratchSize keeps the size the driver
  // reported.
  r.createBuffer(state.staticScratch, std::max<std::uint64_t>(info.ScratchDataSizeInBytes, 256),
                 D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS scratch (stream)");

  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
  desc.DestAccelerationStructureData = staticTlas->GetGPUVirtualAddress();
  // The same inputs as in the size query, since the reported sizes hold only for them.
  desc.Inputs = inputs;
  desc.ScratchAccelerationStructureData = state.staticScratch->GetGPUVirtualAddress();
  ComPtr<ID3D12GraphicsCommandList4> list;
  throwIfFailed(r.commandList->QueryInterface(IID_PPV_ARGS(list.GetAddressOf())), "Ray-tracing command list");
  list->BuildRaytracingAccelerationStructure(&desc, 0, nullptr);
  // Work recorded later that reads the structure must wait until the build has finished writing
  // it.
  r.uavBarrier(staticTlas);
}

// Run it after the renderer's geometry buffers change; until then a slot keeps its reference to a
// replaced buffer.
void StreamSceneOps::pruneResourceCache(Renderer& r) {
  r.streamScene_.prune([&r](std::size_t i) { return r.sceneBuffers_.geometry(streamRole(i)).Get(); });
}

// Word 1 is the capacity, so a buffer fresh from create yields 65536. A null found is allowed.
std::uint64_t StreamSceneOps::cachedResource(const Renderer& r, const ID3D12Resource* key, bool* found,
                                             std::uint8_t word) {
  return r.streamScene_.slotWord(key, found, word);
}
