// The renderer of a loaded scene as the load thread makes it, and the scene build: every buffer, table
// and texture the path tracer reads, the geometry in pieces, the bounds, then the acceleration
// structures: one bottom-level structure per mesh, built in batches that keep the scratch memory in
// flight bounded and compacted batch by batch; the static and dynamic top-level structures; and their
// live upkeep (full rebuilds, the switch to an updatable static structure, per-frame patches and
// updates, the dynamic descriptor buffer).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/processor_count.h"
#include "platform/text.h"
#include "renderer/acceleration_switches.h"
#include "renderer/renderer.h"
#include "renderer/scene_features.h"
#include "scene/asset.h"
#include "scene/asset_timing.h"
#include "scene/material_faces.h"

namespace {
namespace renderer_scene_local {

// buildBottomLevel compares both prebuild sizes of a mesh with this and throws when either reaches
// it, so exactly 4 GiB is already refused. The check comes before that mesh's buffers are created.
constexpr std::uint64_t kSizeLimit = 0x100000000;  // 4 GiB: one GPU buffer
constexpr std::size_t kPatchAllAbove = 65536;      // dirty descriptors patched one by one up to this
// Instances per thread when makeStaticUpdatable fills its descriptors: at 64 bytes each, one chunk
// writes 4 MiB, so a list of up to 65,536 instances stays on the calling thread.
constexpr std::size_t kDescriptorChunk = 65536;
constexpr std::uint32_t kFirstDynamicCapacity = 4096;

using Inputs = D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS;
using PrebuildInfo = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO;

// Building and copying acceleration structures needs the List4 interface, so the plain command
// list is queried for it at each use. The returned pointer is a second reference to the same list,
// and anything recorded through it lands among the caller's other commands in order.
ComPtr<ID3D12GraphicsCommandList4> rayTracingList(ID3D12GraphicsCommandList* list) {
  ComPtr<ID3D12GraphicsCommandList4> out;
  throwIfFailed(list->QueryInterface(IID_PPV_ARGS(out.GetAddressOf())), "Ray-tracing command list");
  return out;
}

// Asks the driver for upper bounds of the result and scratch sizes before anything is allocated.
// The result size is a worst case, which is why buildBottomLevel can win memory back by
// compaction. The inputs must carry the same flags and counts as the later build, or the sizes do
// not apply to it.
PrebuildInfo prebuild(ID3D12Device* device, const Inputs& inputs) {
  ComPtr<ID3D12Device5> device5;
  throwIfFailed(device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "Ray-tracing device");
  PrebuildInfo info{};
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &info);
  return info;
}

// The descriptors are one contiguous array of 64-byte entries at the given GPU address. The
// address may be 0 when the inputs serve only to ask for sizes, as in writeDynamicDescriptors; a
// real build needs a buffer that stays alive until the GPU has run it.
Inputs topLevelInputs(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags, std::uint64_t count,
                      D3D12_GPU_VIRTUAL_ADDRESS descriptors) {
  Inputs in{};
  in.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  in.Flags = flags;
  in.NumDescs = static_cast<UINT>(count);
  in.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  in.InstanceDescs = descriptors;
  return in;
}

constexpr auto kFastTrace = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
// Updates are allowed only on a structure that was first built with ALLOW_UPDATE, and the other
// flags must stay the same between build and update. Structures that will be refitted therefore
// use this value for both, and recordBuild adds only PERFORM_UPDATE.
constexpr auto kUpdatable = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE | kFastTrace);

// Records a full build, or with update set a refit of the destination in place. A refit keeps the
// tree's layout and needs an existing structure built from the same number of instances with
// ALLOW_UPDATE. No barrier is recorded here: the caller must put a UAV barrier on the destination
// before anything reads it, and must keep the scratch and the descriptors alive until the list has
// run.
void recordBuild(ID3D12GraphicsCommandList* list, ID3D12Resource* destination, const Inputs& inputs,
                 ID3D12Resource* scratch, bool update) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
  desc.DestAccelerationStructureData = destination->GetGPUVirtualAddress();
  desc.Inputs = inputs;
  if (update) {
    desc.Inputs.Flags = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
        desc.Inputs.Flags | D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PERFORM_UPDATE);
    // Source and destination may be the same address for an update, so no second structure is
    // needed, but the previous contents are overwritten.
    desc.SourceAccelerationStructureData = desc.DestAccelerationStructureData;
  }
  desc.ScratchAccelerationStructureData = scratch->GetGPUVirtualAddress();
  rayTracingList(list)->BuildRaytracingAccelerationStructure(&desc, 0, nullptr);
}

// Rounds down, and gives 0 for a mark that lies in the future: 1,999,999 ns gives 1, and a
// negative difference gives 0 rather than a huge unsigned number.
std::uint64_t wholeMs(std::chrono::steady_clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) / 1000000 : 0;
}

// "SCENE BUILD TIMING <step> ms=<whole ms>" when asset timing is on; the mark moves to now.
void timingLine(std::chrono::steady_clock::time_point& mark, const char* step) {
  if (!assetTimingEnabled()) return;
  platform::writeLogLine(std::string("SCENE BUILD TIMING ") + step + " ms=" + platform::formatUInt(wholeMs(mark)));
  // The clock is read again after the line is written, so the time spent on logging is not charged
  // to the next step.
  mark = platform::steadyNow();
}

std::string blasName(std::uint32_t mesh, const char* suffix = "") {
  return "BLAS mesh " + platform::formatUInt(mesh) + suffix;
}

// The list must be in ascending order; a binary search over an unsorted list would miss entries.
// rebuildTopLevel calls this once per instance, so a linear search would cost instances times list
// length.
bool containsSorted(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Runs body(begin, end) over [0, count) in chunks, one thread per chunk, and joins them.
template <typename F>
void inChunks(std::size_t count, std::size_t chunk, F&& body) {
  // Rounds up: 150,000 items in chunks of 65,536 give 3 chunks, [0, 65536), [65536, 131072) and
  // [131072, 150000). A count of 0 gives 0 chunks, and the body is then called once with an empty
  // range.
  const std::size_t chunks = (count + chunk - 1) / chunk;
  if (chunks <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  // The jthreads join when this vector is destroyed, so the function does not return, even through
  // an exception from the calling thread's own chunk, while a worker still uses the caller's body.
  // An exception that leaves the body on a worker thread ends the process, so bodies passed here
  // should not throw.
  std::vector<std::jthread> workers;
  workers.reserve(chunks - 1);
  for (std::size_t c = 1; c < chunks; ++c) {
    // The chunk number is captured by value because the loop goes on changing it while the workers
    // start. The calling thread takes chunk 0 itself, so n chunks need n - 1 workers.
    workers.emplace_back([&, c] { body(c * chunk, std::min(count, (c + 1) * chunk)); });
  }
  body(std::size_t{0}, chunk);
}

// The cached answer sits behind a function so that the switch and its reset for tests share one
// variable. An empty optional means that the environment has not been read yet.
std::optional<bool>& compactionSwitchCache() {
  static std::optional<bool> cached;
  return cached;
}

}  // namespace renderer_scene_local
}  // namespace

// Reads the variable on the first call and keeps the answer, so a later change of the environment
// has no effect until the cache is reset. Only the exact text "0" turns compaction off; an unset
// variable, "1" or "false" leaves it on.
bool blasCompactionSwitch() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::optional<bool>& cached = renderer_scene_local::compactionSwitchCache();
  if (!cached) {
    const std::optional<std::string> value = platform::environmentValue("HALVANE_BLAS_COMPACTION");
    cached = !(value && *value == "0");
  }
  return *cached;
}

void resetBlasCompactionSwitchForTesting() { renderer_scene_local::compactionSwitchCache().reset(); }

// --- Bottom level ----------------------------------------------------------------------------------

void Renderer::buildBottomLevel(const Asset& asset) {
  buildBottomLevel(asset.meshes.data(), asset.meshes.size(), asset.faceRecords,
                   std::span<const std::uint32_t>(asset.faceColours.data(), asset.faceColours.size()));
}

// Builds one structure per mesh, in mesh order, so that a structure's position in the list equals
// its mesh index. Builds are recorded into an open batch; flushBlasBatch runs the batch, waits
// and, when compaction is on, shrinks it before the next one starts. Scratch and uncompacted
// results thus pile up for one batch at a time. The position and index buffers must already be on
// the GPU.
void Renderer::buildBottomLevel(const MeshRange* meshes, std::size_t count, std::span<const std::uint32_t> faceRecords,
                                std::span<const std::uint32_t> faceColours) {
  const auto start = platform::steadyNow();
  // The switch is handed over once and read back from accelerationScenes, so this function and the
  // flushes it triggers go by the same stored setting for the whole build.
  accelerationScenes.beginBottomLevel(blasCompactionSwitch());
  const bool compaction = accelerationScenes.compaction();
  accelerationScenes.releaseBottomLevels();
  if (compaction && count > 0) {
    // The GPU writes one 64-bit compacted size per build, so 8 bytes for each build a batch can
    // hold. The same pair of buffers serves one batch after another.
    constexpr std::uint64_t sizeBytes = 8 * AccelerationScenes::kBatchBuilds;
    ComPtr<ID3D12Resource> sizes;
    ComPtr<ID3D12Resource> readback;
    createCompactedSizeBuffers(sizeBytes, "BLAS", sizes, readback);
    accelerationScenes.takeCompactionBuffers(std::move(sizes), std::move(readback));
  }

  // A mesh is opaque when none of its faces is an alpha cut-out.
  std::vector<std::uint8_t> meshOpaque(count, 1);
  const FaceCutouts& faceCutouts = accelerationScenes.faceCutouts();
  // Splits the meshes evenly over the processors but gives a thread at least 256. With 16
  // processors, 1,000 meshes would be 63 each, so the minimum applies and 4 chunks run; 10,000
  // meshes give 625 each and 16 chunks.
  const std::size_t meshesPerChunk = std::max<std::size_t>(
      256, (count + platform::usableProcessorCount() - 1) / platform::usableProcessorCount());
  renderer_scene_local::inChunks(count, meshesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      // Widened to 64 bits so that the end of the triangle range cannot wrap around.
      const std::uint64_t first = meshes[m].firstTriangle;
      if (faceCutouts.anyCuts(faceRecords, faceColours, first, first + meshes[m].triangleCount)) meshOpaque[m] = 0;
    }
  });
  accelerationScenes.setMeshOpaque(std::move(meshOpaque));
  renderer_scene_local::timingLine(sceneInstances.buildTimingMark(), "opaque-flags");

  const D3D12_GPU_VIRTUAL_ADDRESS positions = sceneBuffers_.address(SceneBuffers::Geometry::positions);
  const D3D12_GPU_VIRTUAL_ADDRESS triangles = sceneBuffers_.address(SceneBuffers::Geometry::indices);
  for (std::uint32_t i = 0; i < count; ++i) {
    const MeshRange& mesh = meshes[i];
    // A batch gets its command list when its first mesh comes up. flushBlasBatch leaves the list
    // submitted, so recording for the next mesh has to start with a reset.
    if (!accelerationScenes.batchOpen()) resetCommandList();
    D3D12_RAYTRACING_GEOMETRY_DESC geometry{};
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    // Opaque geometry lets traversal accept a hit without running any per-hit test, which is
    // faster. A mesh with cut-out faces must not have the flag, or rays would stop on the parts
    // that are cut away.
    geometry.Flags = accelerationScenes.meshOpaque()[i] ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE
                                                        : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
    geometry.Triangles.Transform3x4 = 0;
    geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
    geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    geometry.Triangles.IndexCount = 3 * mesh.triangleCount;
    geometry.Triangles.VertexCount = mesh.vertexCount;
    // A triangle is three 32-bit indices and a vertex three floats, 12 bytes each, so a mesh whose
    // first triangle is 100 starts 1,200 bytes into the index buffer. Since the vertex address
    // also starts at the mesh's first vertex, the indices are read as relative to that vertex. The
    // factors are 64-bit, so large scenes do not overflow.
    geometry.Triangles.IndexBuffer = triangles + 12 * std::uint64_t{mesh.firstTriangle};
    geometry.Triangles.VertexBuffer.StartAddress = positions + 12 * std::uint64_t{mesh.firstVertex};
    geometry.Triangles.VertexBuffer.StrideInBytes = 12;
    renderer_scene_local::Inputs inputs{};
    inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    // The compacted size can only be asked for, and the compacting copy made, when the structure
    // was built with ALLOW_COMPACTION. The flag is left out when compaction is off.
    inputs.Flags = compaction ? static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
                                    renderer_scene_local::kFastTrace |
                                    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION)
                              : renderer_scene_local::kFastTrace;
    inputs.NumDescs = 1;
    inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    inputs.pGeometryDescs = &geometry;
    const renderer_scene_local::PrebuildInfo info = renderer_scene_local::prebuild(device.Get(), inputs);
    if (info.ResultDataMaxSizeInBytes >= renderer_scene_local::kSizeLimit ||
        info.ScratchDataSizeInBytes >= renderer_scene_local::kSizeLimit) {
      throw std::runtime_error(
          "This scene is larger than the graphics API allows: one mesh has " + platform::formatUInt(mesh.triangleCount) +
          " triangles, and its ray-tracing structure would need " +
          platform::formatUInt(info.ResultDataMaxSizeInBytes >> 20) +
          " MB in one GPU buffer (at most 4 GB). Split that mesh in 3ds Max or Blender (or lower its displacement / "
          "subdivision detail) and update the scene.");
    }
    // When this mesh's scratch would take the open batch over its limit, the batch runs first. The
    // flush ends the command list, hence the reset before this mesh is recorded.
    if (accelerationScenes.batchOverflows(info.ScratchDataSizeInBytes)) {
      flushBlasBatch();
      resetCommandList();
    }
    ComPtr<ID3D12Resource> blas;
    createBuffer(blas, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true,
                 renderer_scene_local::blasName(i).c_str());
    // The structure joins the list before its build is recorded, so the list holds a reference to
    // it while the GPU works.
    accelerationScenes.addBottomLevel(blas);
    ComPtr<ID3D12Resource> scratch;
    createBuffer(scratch, info.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                 true, renderer_scene_local::blasName(i, " scratch").c_str());

    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
    desc.DestAccelerationStructureData = blas->GetGPUVirtualAddress();
    desc.Inputs = inputs;
    desc.ScratchAccelerationStructureData = scratch->GetGPUVirtualAddress();
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC postbuild{};
    postbuild.InfoType = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE;
    if (compaction) {
      // Each build of the batch writes its size to its own 8-byte slot, in the order of recording.
      // compactBlasBatch reads the slots back in that order.
      postbuild.DestBuffer =
          accelerationScenes.compactedSizes()->GetGPUVirtualAddress() + accelerationScenes.nextSizeOffset();
    }
    renderer_scene_local::rayTracingList(commandList.Get())
        ->BuildRaytracingAccelerationStructure(&desc, compaction ? 1 : 0, compaction ? &postbuild : nullptr);

    // The batch takes over the scratch buffer, because the GPU needs it until the batch has run. A
    // true result asks for a flush straight away, before another build is recorded.
    if (accelerationScenes.addBuild(i, std::move(scratch), info.ScratchDataSizeInBytes,
                                    info.ResultDataMaxSizeInBytes)) {
      flushBlasBatch();
    }
  }
  // The last batch is usually only partly full, and nothing inside the loop would run it.
  if (accelerationScenes.batchOpen()) flushBlasBatch();

  if (compaction) {
    accelerationScenes.endBottomLevel();
    platform::writeLogLine("BLAS COMPACTION meshes=" + platform::formatUInt(accelerationScenes.bottomLevels().size()) +
                           " before_mb=" + platform::formatUInt(accelerationScenes.bytesBeforeCompaction() >> 20) +
                           " after_mb=" + platform::formatUInt(accelerationScenes.bytesAfterCompaction() >> 20) +
                           " ms=" + platform::formatUInt(renderer_scene_local::wholeMs(start)));
  }
  renderer_scene_local::timingLine(sceneInstances.buildTimingMark(), "blas");
}

// The GPU writes the sizes into the first buffer, which needs unordered access; a readback heap
// cannot have that, so the values are copied into the second one for the CPU. The text in what
// only forms the debug names.
void Renderer::createCompactedSizeBuffers(std::uint64_t bytes, const std::string& what, ComPtr<ID3D12Resource>& sizes,
                                          ComPtr<ID3D12Resource>& readback) {
  createBuffer(sizes, bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
               (what + " compacted sizes").c_str());
  createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
               (what + " compacted sizes readback").c_str());
}

// Ends the open batch: the barrier without a resource covers all the builds recorded in it, then
// the CPU waits for them. The batch is closed and the staging buffers released only after the
// wait, since the GPU uses the scratch and staged data until then. Compaction comes last because
// it needs finished structures. On return no command list is open, so a caller that goes on
// recording must reset it.
void Renderer::flushBlasBatch() {
  uavBarrier(nullptr);
  submitAndWait();
  accelerationScenes.closeBatch();
  releaseComVector(uploadStaging);
  if (accelerationScenes.compaction()) compactBlasBatch();
}

// Works in two submissions, because a compacted buffer can be created only when the CPU knows its
// size. The first copies the sizes to the readback buffer; the second copies the structures into
// buffers of those sizes. An empty waiting list returns before a command list is opened.
void Renderer::compactBlasBatch() {
  const std::vector<std::uint32_t>& waiting = accelerationScenes.compactionList();
  const std::size_t n = waiting.size();
  if (n == 0) return;
  ID3D12Resource* sizeBuffer = accelerationScenes.compactedSizes();
  ID3D12Resource* readback = accelerationScenes.compactedSizesReadback();
  resetCommandList();
  transitionResource(sizeBuffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(readback, 0, sizeBuffer, 0, 8 * n);
  // The buffer goes back to unordered access because the next batch's builds write their sizes
  // into it again.
  transitionResource(sizeBuffer, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  submitAndWait();

  std::vector<std::uint64_t> sizes(n);
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), "BLAS compacted size readback");
  std::memcpy(sizes.data(), mapped, 8 * n);
  // An empty range at Unmap tells the driver that the CPU changed nothing in the readback buffer.
  const D3D12_RANGE nothingWritten{0, 0};
  readback->Unmap(0, &nothingWritten);
  resetCommandList();

  std::vector<std::pair<std::uint32_t, ComPtr<ID3D12Resource>>> compacted;
  for (std::size_t k = 0; k < n; ++k) {
    // The sizes are ordered by place in the batch, not by mesh. If the batch holds meshes 40, 41
    // and 42, slot 1 belongs to mesh 41.
    const std::uint32_t index = waiting[k];
    const std::uint64_t size = sizes[k];
    ID3D12Resource* built = accelerationScenes.bottomLevel(index);
    // A size of 0 is no usable answer, and a size that is not below the present buffer's saves
    // nothing. Such a mesh keeps the structure it has and stays in the byte total below.
    if (size == 0 || size >= built->GetDesc().Width) continue;
    ComPtr<ID3D12Resource> copy;
    createBuffer(copy, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true,
                 renderer_scene_local::blasName(index, " (compacted)").c_str());
    renderer_scene_local::rayTracingList(commandList.Get())
        ->CopyRaytracingAccelerationStructure(copy->GetGPUVirtualAddress(), built->GetGPUVirtualAddress(),
                                              D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
    compacted.emplace_back(index, std::move(copy));
  }
  uavBarrier(nullptr);
  submitAndWait();
  // The originals are the sources of the copies, so they are replaced only after the GPU has
  // finished. A replaced structure has a new GPU address: instance descriptors must be filled in
  // after this point.
  for (auto& [index, copy] : compacted) accelerationScenes.replaceBottomLevel(index, std::move(copy));
  std::uint64_t bytesAfter = 0;
  // Sums the buffers now in place for the whole batch, both the compacted ones and those kept at
  // full size.
  for (std::uint32_t index : waiting) bytesAfter += accelerationScenes.bottomLevel(index)->GetDesc().Width;
  accelerationScenes.compactionDone(bytesAfter);
}

// --- Top level ---------------------------------------------------------------------------------------

ComPtr<ID3D12Resource> Renderer::uploadInstanceDescs(const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descriptors) {
  ComPtr<ID3D12Resource> buffer;
  // A buffer has at least one descriptor's room, so that an empty list still gets a valid buffer.
  createBuffer(buffer, 64 * std::max<std::uint64_t>(descriptors.size(), 1), D3D12_HEAP_TYPE_UPLOAD,
               D3D12_RESOURCE_STATE_GENERIC_READ, false, "TLAS instance descs (rebuild)");
  void* mapped = nullptr;
  throwIfFailed(buffer->Map(0, nullptr, &mapped), "AS instance upload");
  if (!descriptors.empty()) std::memcpy(mapped, descriptors.data(), 64 * descriptors.size());
  buffer->Unmap(0, nullptr);
  return buffer;
}

// Records into the command list that is open and does not submit. The barrier makes later commands
// wait for the finished structure. With update set, the dynamic structure must already have been
// built from the same number of instances.
void Renderer::recordDynamicTlasBuild(bool update) {
  ID3D12Resource* tlas = accelerationScenes.dynamicTopLevel();
  renderer_scene_local::recordBuild(commandList.Get(), tlas, accelerationScenes.dynamicInputs(),
                                     accelerationScenes.dynamicScratch(), update);
  uavBarrier(tlas);
}

// First build of both top levels: the reference instance goes alone into the dynamic structure and
// the others into the static one, so that moving it costs a refit of a single instance. The
// instance descriptors must already hold the final bottom-level addresses. Each structure is
// submitted and waited for on its own.
void Renderer::buildTopLevel() {
  // The reference instance's descriptor; an instance list without it gives a descriptor nothing can hit.
  D3D12_RAYTRACING_INSTANCE_DESC reference{};
  // An identity transform with all other fields zero: no bottom level and a mask of 0. It stays
  // like this when the reference index lies outside the instance list.
  reference.Transform[0][0] = reference.Transform[1][1] = reference.Transform[2][2] = 1.0f;
  const std::uint32_t referenceInstance = sceneInstances.referenceInstance();
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& instanceDescs = sceneInstances.descs();
  if (referenceInstance < instanceDescs.size()) reference = instanceDescs[referenceInstance];
  accelerationScenes.startDynamic(referenceInstance, reference);

  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> staticList;
  staticList.reserve(instanceDescs.size());
  for (std::size_t i = 0; i < instanceDescs.size(); ++i) {
    if (i != referenceInstance) staticList.push_back(instanceDescs[i]);
  }
  // With nothing left for the static structure, it gets one placeholder, so that there is still a
  // structure to bind. An instance mask of 0 matches no ray mask, so the copy of the reference
  // instance cannot be hit twice.
  if (staticList.empty()) {
    staticList.push_back(reference);
    staticList.back().InstanceMask = 0;
  }

  resetCommandList();
  ComPtr<ID3D12Resource> staticDescs;
  uploadViaStaging(staticDescs, staticList.data(), 64 * staticList.size(), "static TLAS instance descs");
  const renderer_scene_local::Inputs staticIn = renderer_scene_local::topLevelInputs(
      renderer_scene_local::kFastTrace, staticList.size(), staticDescs->GetGPUVirtualAddress());
  const renderer_scene_local::PrebuildInfo staticInfo = renderer_scene_local::prebuild(device.Get(), staticIn);
  ComPtr<ID3D12Resource> staticTlas;
  createBuffer(staticTlas, staticInfo.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "static TLAS");
  accelerationScenes.takeStaticTopLevel(staticTlas);
  ComPtr<ID3D12Resource> staticScratch;
  createBuffer(staticScratch, staticInfo.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS scratch");
  renderer_scene_local::recordBuild(commandList.Get(), staticTlas.Get(), staticIn, staticScratch.Get(), false);
  uavBarrier(staticTlas.Get());
  submitAndWait();
  // staticDescs and the scratch are local and the staging buffers are released here, which the
  // wait above makes possible: the build reads the descriptors on the GPU.
  releaseComVector(uploadStaging);
  renderer_scene_local::timingLine(sceneInstances.buildTimingMark(), "static-tlas");

  ComPtr<ID3D12Resource> dynamicDescBuffer, dynamicTlas, dynamicTlasScratch;
  createBuffer(dynamicDescBuffer, 64, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
               "dynamic TLAS instance descs");
  void* mapped = nullptr;
  throwIfFailed(dynamicDescBuffer->Map(0, nullptr, &mapped), "Moving instance upload");
  std::memcpy(mapped, &reference, 64);
  dynamicDescBuffer->Unmap(0, nullptr);
  const renderer_scene_local::Inputs dynamicInputs = renderer_scene_local::topLevelInputs(
      renderer_scene_local::kUpdatable, 1, dynamicDescBuffer->GetGPUVirtualAddress());
  const renderer_scene_local::PrebuildInfo dynamicInfo = renderer_scene_local::prebuild(device.Get(), dynamicInputs);
  createBuffer(dynamicTlas, dynamicInfo.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS");
  // One scratch buffer serves both full builds and later refits, whose needs differ, so it gets
  // the larger of the two sizes.
  createBuffer(dynamicTlasScratch,
               std::max(dynamicInfo.ScratchDataSizeInBytes, dynamicInfo.UpdateScratchDataSizeInBytes),
               D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch");
  // The inputs go along with the buffers because they contain the descriptor buffer's GPU address.
  // recordDynamicTlasBuild takes all of them from accelerationScenes, so this must come before it.
  accelerationScenes.takeDynamicTopLevel(std::move(dynamicTlas), std::move(dynamicTlasScratch),
                                         std::move(dynamicDescBuffer), dynamicInputs);
  resetCommandList();
  recordDynamicTlasBuild(false);
  submitAndWait();
  renderer_scene_local::timingLine(sceneInstances.buildTimingMark(), "top");
}

// Splits the instances anew and builds both top levels from scratch. dynamicList must be sorted
// and names the instances to leave out of the static list; dynamicDescriptors holds what goes into
// the dynamic one. The present structures are replaced only after the new ones are finished, so an
// exception on the way leaves them in place.
void Renderer::rebuildTopLevel(const std::vector<std::uint32_t>& dynamicList,
                               const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& dynamicDescriptors,
                               std::uint64_t* staticCount) {
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& instanceDescs = sceneInstances.descs();
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> staticList;
  // The smaller of the two sizes is subtracted, so a dynamic list longer than the instance list
  // reserves 0 instead of wrapping around.
  staticList.reserve(instanceDescs.size() - std::min(dynamicList.size(), instanceDescs.size()));
  for (std::size_t i = 0; i < instanceDescs.size(); ++i) {
    if (!renderer_scene_local::containsSorted(dynamicList, static_cast<std::uint32_t>(i)))
      staticList.push_back(instanceDescs[i]);
  }
  if (staticList.empty()) {
    D3D12_RAYTRACING_INSTANCE_DESC reference{};
    const std::uint32_t referenceInstance = sceneInstances.referenceInstance();
    if (referenceInstance < instanceDescs.size()) reference = instanceDescs[referenceInstance];
    reference.InstanceMask = 0;
    staticList.push_back(reference);
  }
  ComPtr<ID3D12Resource> staticUpload = uploadInstanceDescs(staticList);
  ComPtr<ID3D12Resource> dynamicUpload = uploadInstanceDescs(dynamicDescriptors);
  const renderer_scene_local::Inputs staticIn = renderer_scene_local::topLevelInputs(
      renderer_scene_local::kFastTrace, staticList.size(), staticUpload->GetGPUVirtualAddress());
  const renderer_scene_local::Inputs dynamicIn = renderer_scene_local::topLevelInputs(
      renderer_scene_local::kUpdatable, dynamicDescriptors.size(), dynamicUpload->GetGPUVirtualAddress());
  const renderer_scene_local::PrebuildInfo staticInfo = renderer_scene_local::prebuild(device.Get(), staticIn);
  const renderer_scene_local::PrebuildInfo dynamicInfo = renderer_scene_local::prebuild(device.Get(), dynamicIn);

  ComPtr<ID3D12Resource> newStatic, newDynamic, staticScratch, dynamicScratch;
  createBuffer(newStatic, staticInfo.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "static TLAS (rebuilt)");
  createBuffer(newDynamic, dynamicInfo.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS (rebuilt)");
  createBuffer(staticScratch, staticInfo.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS scratch (rebuild)");
  createBuffer(dynamicScratch, std::max(dynamicInfo.ScratchDataSizeInBytes, dynamicInfo.UpdateScratchDataSizeInBytes),
               D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch");

  resetCommandList();
  renderer_scene_local::recordBuild(commandList.Get(), newStatic.Get(), staticIn, staticScratch.Get(), false);
  uavBarrier(newStatic.Get());
  renderer_scene_local::recordBuild(commandList.Get(), newDynamic.Get(), dynamicIn, dynamicScratch.Get(), false);
  uavBarrier(newDynamic.Get());
  deferPendingReleases();
  submitAndWait();

  // The dynamic scratch and descriptor buffer are handed over because later refits use them again.
  // The static ones are dropped on return: this static structure was built without ALLOW_UPDATE,
  // so nothing refits it.
  accelerationScenes.takeRebuiltTopLevels(std::move(newStatic), std::move(newDynamic), std::move(dynamicScratch),
                                          std::move(dynamicUpload), dynamicIn);
  // Counts the entries of the static structure, including the masked placeholder: when every
  // instance is dynamic the result is 1, not 0.
  if (staticCount) *staticCount = staticList.size();
}

// Replaces the static structure by one that can be refitted. It has a descriptor for each scene
// instance, at the instance's own index, so recordLiveAccelerationUpdates can rewrite entry i
// without a lookup. The descriptor buffer stays in upload memory and is kept for those patches.
void Renderer::makeStaticUpdatable() {
  const auto start = platform::steadyNow();
  const std::uint32_t count = static_cast<std::uint32_t>(sceneInstances.count());
  ComPtr<ID3D12Resource> staticDescBuffer;
  createBuffer(staticDescBuffer, 64 * std::max<std::uint64_t>(count, 1), D3D12_HEAP_TYPE_UPLOAD,
               D3D12_RESOURCE_STATE_GENERIC_READ, false, "static TLAS instance descs (updatable)");
  void* mapped = nullptr;
  throwIfFailed(staticDescBuffer->Map(0, nullptr, &mapped), "Static descriptor upload");
  auto* out = static_cast<D3D12_RAYTRACING_INSTANCE_DESC*>(mapped);
  // The chunks write separate entries of the mapped buffer, so the threads need no lock.
  // staticDesc is called from several threads at once here and must stay free of shared writes.
  renderer_scene_local::inChunks(count, renderer_scene_local::kDescriptorChunk,
                                  [&](std::size_t begin, std::size_t end) {
                                    for (std::size_t i = begin; i < end; ++i)
                                      out[i] = sceneInstances.staticDesc(static_cast<std::uint32_t>(i),
                                                                         accelerationScenes);
                                  });
  staticDescBuffer->Unmap(0, nullptr);

  resetCommandList();
  const renderer_scene_local::Inputs staticInputs = renderer_scene_local::topLevelInputs(
      renderer_scene_local::kUpdatable, count, staticDescBuffer->GetGPUVirtualAddress());
  const renderer_scene_local::PrebuildInfo info = renderer_scene_local::prebuild(device.Get(), staticInputs);
  // This second query allocates nothing. It only gives the log line the size the structure would
  // have without ALLOW_UPDATE, so that the cost of the flag can be seen.
  const renderer_scene_local::PrebuildInfo withoutUpdate = renderer_scene_local::prebuild(
      device.Get(), renderer_scene_local::topLevelInputs(renderer_scene_local::kFastTrace, count,
                                                          staticDescBuffer->GetGPUVirtualAddress()));
  ComPtr<ID3D12Resource> updatable, buildScratch, staticUpdateScratch;
  createBuffer(updatable, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "static TLAS (updatable)");
  createBuffer(buildScratch, info.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS build scratch (updatable)");
  // The driver may report very little or no scratch for an update, and a buffer of size 0 cannot
  // be created, hence the minimum of 256 bytes.
  const std::uint64_t updateScratch = std::max<std::uint64_t>(info.UpdateScratchDataSizeInBytes, 256);
  createBuffer(staticUpdateScratch, updateScratch, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               true, "static TLAS update scratch");
  renderer_scene_local::recordBuild(commandList.Get(), updatable.Get(), staticInputs, buildScratch.Get(), false);
  uavBarrier(updatable.Get());
  submitAndWait();
  releaseComVector(uploadStaging);
  // The build scratch is needed once. Later refits use the separate update scratch, and a full
  // rebuild in recordLiveAccelerationUpdates makes its own.
  buildScratch.Reset();
  accelerationScenes.becomeUpdatable(count, std::move(updatable), std::move(staticDescBuffer),
                                     std::move(staticUpdateScratch), staticInputs);

  writeDynamicDescriptors();
  resetCommandList();
  // A full build and not a refit, because writeDynamicDescriptors may just have put in another
  // number of instances or a newly made, still empty structure.
  recordDynamicTlasBuild(false);
  submitAndWait();
  accelerationScenes.dynamicBuilt();

  platform::writeLogLine("LIVE STATIC TLAS updatable instances=" + platform::formatUInt(count) +
                         " bytes=" + platform::formatUInt(info.ResultDataMaxSizeInBytes) +
                         " bytes_without_update=" + platform::formatUInt(withoutUpdate.ResultDataMaxSizeInBytes) +
                         " update_scratch=" + platform::formatUInt(info.UpdateScratchDataSizeInBytes) +
                         " descriptors_in_system_memory=" + platform::formatUInt(std::uint64_t{count} * 64) +
                         " ms=" + platform::formatUInt(renderer_scene_local::wholeMs(start)));
}

// Brings the dynamic descriptor buffer up to date with the current list and stores the build
// inputs that match it. It records no GPU work: the dynamic structure changes only at the next
// recordDynamicTlasBuild.
void Renderer::writeDynamicDescriptors() {
  AccelerationScenes& scenes = accelerationScenes;
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& dynamicDescs = scenes.dynamicDescs();
  const std::vector<std::uint32_t>& dynamicInstances = scenes.dynamicInstances();
  const std::size_t count = dynamicDescs.size();
  const std::uint32_t capacity = scenes.dynamicCapacity();
  if (capacity < count) {
    // Grows by doubling, starting from at least 4,096, so that a slowly growing list does not
    // reallocate each time. A capacity of 1 with 5,000 instances goes 4,096, then 8,192; a
    // capacity of 8,192 with 8,193 instances goes to 16,384.
    std::uint64_t k = capacity <= renderer_scene_local::kFirstDynamicCapacity
                          ? renderer_scene_local::kFirstDynamicCapacity
                          : capacity;
    while (k < count) k *= 2;
    // The sizes are asked for the full capacity, not the present count, so the structure and its
    // scratch also fit the later builds up to that capacity. No descriptor buffer exists yet, and
    // the size query does not read one, so the address is 0.
    const renderer_scene_local::Inputs sizing =
        renderer_scene_local::topLevelInputs(renderer_scene_local::kUpdatable, k, 0);
    const renderer_scene_local::PrebuildInfo info = renderer_scene_local::prebuild(device.Get(), sizing);
    ComPtr<ID3D12Resource> descriptors, tlas, scratch;
    createBuffer(descriptors, 64 * k, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "dynamic TLAS instance descs (live)");
    createBuffer(tlas, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS (live)");
    createBuffer(scratch, std::max(info.ScratchDataSizeInBytes, info.UpdateScratchDataSizeInBytes),
                 D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch (live)");
    // Structure, scratch and descriptors are replaced together, so that all three match the one
    // capacity. The new structure has no contents yet and needs a full build before any refit.
    scenes.growDynamic(static_cast<std::uint32_t>(k), std::move(tlas), std::move(scratch), std::move(descriptors));
  }
  ID3D12Resource* buffer = scenes.dynamicDescBuffer();
  void* mapped = nullptr;
  throwIfFailed(buffer->Map(0, nullptr, &mapped), "Live instance upload");
  auto* out = static_cast<D3D12_RAYTRACING_INSTANCE_DESC*>(mapped);
  if (count > 0) std::memcpy(out, dynamicDescs.data(), 64 * count);
  if (traceSizeGovernor_.hidesInactive() && scenes.staticUpdatable()) {
    // Hidden dynamic instances lose their bottom level, so that it may be evicted; the set of them is
    // remembered by its hash.
    std::uint64_t hash = 0;
    for (std::size_t p = 0; p < count; ++p) {
      if (out[p].InstanceMask != 0) continue;
      // Changes only the copy in the mapped buffer. The list in accelerationScenes keeps its
      // bottom-level address, so the next write restores an instance that has become visible
      // again.
      out[p].AccelerationStructure = 0;
      const std::uint64_t index = p < dynamicInstances.size() ? dynamicInstances[p] : p;
      // The hash depends on the order as well as the members. Adding 1 lets instance 0 count:
      // hidden {0} gives 1, while no hidden instance gives 0. Hidden 2 and then 5 give 3, then 3 *
      // 1099511628211 + 6 = 3298534884639. Overflow wraps, as unsigned arithmetic does.
      hash = hash * 1099511628211ull + (index + 1);
    }
    scenes.noteHiddenDynamicSet(hash);
  }
  const D3D12_RANGE written{0, 64 * count};
  buffer->Unmap(0, &written);
  // The inputs carry the real count, not the capacity, so a build does not read the unused entries
  // at the end of the buffer.
  scenes.dynamicWritten(
      renderer_scene_local::topLevelInputs(renderer_scene_local::kUpdatable, count, buffer->GetGPUVirtualAddress()));
}

// Only notes the index. The descriptor is written and the structure refitted when
// recordLiveAccelerationUpdates next takes the patch, so several edits before that share one
// refit.
void Renderer::markStaticInstanceDirty(std::uint32_t index) { accelerationScenes.markStaticDirty(index); }

// Records the pending changes into the command list that is already open and leaves submitting to
// the caller. The order matters: bottom-level residency first, then the static descriptors and
// structure, then the dynamic structure. Buffers made here must therefore outlive this call,
// unlike in the rebuild functions, which wait.
void Renderer::recordLiveAccelerationUpdates() {
  AccelerationScenes& scenes = accelerationScenes;
  bool residencyDone = false;
  // Evicted bottom levels are dealt with before any top level that might refer to them is built.
  // The flag keeps updateBlasResidency to one run per call, as a static rebuild below asks for it
  // too.
  if (scenes.evictedCount() != 0 && (scenes.dynamicDirty() || scenes.hiddenRebuildPending())) {
    updateBlasResidency(false);
    residencyDone = true;
  }
  // Takes the collected dirty instances. The limit decides between a list of single entries and
  // patch.all, where rewriting the whole array replaces going through a long list.
  const AccelerationScenes::StaticPatch patch = scenes.takeStaticPatch(renderer_scene_local::kPatchAllAbove);
  if (patch.due) {
    if (patch.rebuild && !residencyDone) updateBlasResidency(false);
    const std::uint32_t staticCount = scenes.staticInstanceCount();
    const std::size_t writes = patch.all ? staticCount : patch.instances.size();
    if (writes > 0 || patch.rebuild) {
      ID3D12Resource* descriptors = scenes.staticDescBuffer();
      void* mapped = nullptr;
      throwIfFailed(descriptors->Map(0, nullptr, &mapped), "Static descriptor patch");
      auto* out = static_cast<D3D12_RAYTRACING_INSTANCE_DESC*>(mapped);
      if (patch.all) {
        for (std::uint32_t i = 0; i < staticCount; ++i) out[i] = sceneInstances.staticDesc(i, accelerationScenes);
      } else {
        for (std::uint32_t i : patch.instances) out[i] = sceneInstances.staticDesc(i, accelerationScenes);
      }
      descriptors->Unmap(0, nullptr);
    }
    ID3D12Resource* staticTlas = scenes.staticTopLevel();
    // A refit cannot handle instances that switch between having a bottom level and having none,
    // so the patch can ask for a full build into the same buffer. That needs build scratch, which
    // is larger than the kept update scratch may be.
    if (patch.rebuild) {
      const renderer_scene_local::PrebuildInfo info =
          renderer_scene_local::prebuild(device.Get(), scenes.staticInputs());
      ComPtr<ID3D12Resource> scratch;
      createBuffer(scratch, std::max<std::uint64_t>(info.ScratchDataSizeInBytes, 256), D3D12_HEAP_TYPE_DEFAULT,
                   D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS rebuild scratch (hidden instances)");
      renderer_scene_local::recordBuild(commandList.Get(), staticTlas, scenes.staticInputs(), scratch.Get(), false);
      // The command list has not run yet, so the scratch goes to the deferred releases instead of
      // being freed at the end of this block.
      deferredReleases.push_back(ComPtr<IUnknown>(scratch.Get()));
    } else {
      renderer_scene_local::recordBuild(commandList.Get(), staticTlas, scenes.staticInputs(),
                                         scenes.staticUpdateScratch(), true);
    }
    // Both branches write the static structure, and the tracing commands recorded later must see
    // the finished result.
    uavBarrier(staticTlas);
    scenes.staticPatched(patch.rebuild);
  }
  if (scenes.dynamicDirty()) {
    // Before the static structure became updatable the dynamic one is refitted in place; afterwards
    // its instances may change in number, so it is rebuilt.
    recordDynamicTlasBuild(!scenes.staticUpdatable());
    scenes.dynamicBuilt();
  }
  deferPendingReleases();
}

// Refreshes what is derived from the scene after a live edit. Bit 1 of the flags asks for the
// shadow glass scene, bit 2 for the emitters, so 3 asks for both. Each is skipped when emitter
// sampling is off or the scene has no shadow glass, and when nothing remains the call has no
// effect, even with restart set.
void Renderer::refreshLiveDependents(std::uint8_t flags, bool restart) {
  const bool emitters = (flags & 2) != 0 && emitterSamplingEnabled();
  const bool glass = (flags & 1) != 0 && !shadowScenes.shadowGlassInstances().empty();
  if (!emitters && !glass) return;
  const auto start = platform::steadyNow();
  std::uint64_t triangles = 0;
  if (emitters) {
    uploadEmitterHeader();
    // One record at the start of the buffer is the header and does not count: room for 5 records
    // means 4 triangles. The figure serves only the log line.
    triangles = this->emitters.buffer()->GetDesc().Width / sizeof(EmitterRecord) - 1;
  }
  if (glass) rebuildShadowGlassScene();
  if (restart) accumulation_.dropHistory();
  platform::writeLogLine(std::string("LIVE DEPENDENTS emitters=") + (emitters ? "1" : "0") +
                         " triangles=" + platform::formatUInt(triangles) + " glass=" + (glass ? "1" : "0") +
                         " ms=" + platform::formatUInt(renderer_scene_local::wholeMs(start)));
}

// --- The scene build ----------------------------------------------------------------------------------

namespace {
namespace renderer_scene_local {

constexpr std::uint64_t kKernelScratchBytes = 262464;  // 65,616 words
constexpr std::uint64_t kEmitterRecordBytes = 80;
constexpr std::uint32_t kReflectionMapSlot = 14;
constexpr std::uint32_t kSurfaceFlatTexel = 0xFFFF8080u;

// The size is widened to 64 bits before it is multiplied, so the result does not depend on the
// container's own size type.
template <typename T>
std::uint64_t byteSize(const T& container) {
  return std::uint64_t{container.size()} * sizeof(typename T::value_type);
}

// A structured buffer of 32-bit words: the format must be unknown and the stride, here 4, gives
// the element size. The element count is in words, not bytes.
D3D12_SHADER_RESOURCE_VIEW_DESC structuredView(std::uint32_t elements) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Buffer = {0, elements, 4, D3D12_BUFFER_SRV_FLAG_NONE};
  return view;
}

// The material records (28 words each) followed by the extra words.
std::vector<std::uint32_t> materialWordsOf(const Asset& asset) {
  std::vector<std::uint32_t> words;
  words.reserve(asset.layerRecords.size() * 28 + asset.extensionRecords.size());
  for (const LayerRecord& record : asset.layerRecords) words.insert(words.end(), record.words, record.words + 28);
  words.insert(words.end(), asset.extensionRecords.begin(), asset.extensionRecords.end());
  return words;
}

}  // namespace renderer_scene_local
}  // namespace

void Renderer::sceneBuildTimingMark(std::chrono::steady_clock::time_point& mark, const char* step) const {
  if (!assetTimingEnabled()) return;
  const auto now = platform::steadyNow();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count();
  platform::writeLogLine(std::string("SCENE BUILD TIMING ") + step + " ms=" +
                         platform::formatUInt(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))));
  mark = platform::steadyNow();
}

// Uses the default limits and the renderer's own reuse setting; the longer overload takes both as
// arguments.
ComPtr<ID3D12Resource> Renderer::uploadScenePiece(const void* source, std::uint64_t bytes, const char* label) {
  return uploadScenePiece(source, bytes, label, ScenePieceLimits{}, uploadReuseEnabled());
}

// Data below limits.piece goes through ordinary staging and waits for the caller's submit. Larger
// data is copied piece by piece with blocking submits, so upload memory stays near one piece
// instead of doubling the scene's size. Those submits also run whatever the caller had recorded
// before. On return the command list is open again, and the final transition in it still has to be
// submitted.
ComPtr<ID3D12Resource> Renderer::uploadScenePiece(const void* source, std::uint64_t bytes, const char* label,
                                                  const ScenePieceLimits& limits, bool reuse) {
  ComPtr<ID3D12Resource> out;
  if (bytes < limits.piece) {
    uploadViaStaging(out, source, bytes, label);
    notifyScenePiece({ScenePieceEvent::staged, 0, bytes});
    return out;
  }
  createBuffer(out, bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, false, label);
  const auto* data = static_cast<const unsigned char*>(source);
  // After each blocking submit the staged buffers are done with, and recording starts again.
  const auto submitPiece = [&] {
    submitAndWait();
    notifyScenePiece({ScenePieceEvent::submit, 0, 0});
    releaseComVector(uploadStaging);
    resetCommandList();
  };
  // All-zero data need not be read into upload memory: one buffer of zeros is the source for each
  // copy. Since it does not change between copies, a single submit at the end is enough.
  if (reuse && !anyNonZeroByte(source, bytes)) {
    if (!sceneBuffers_.zeroPiece()) {
      ComPtr<ID3D12Resource> zero;
      createBuffer(zero, limits.zeroPiece, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "scene upload zero piece");
      void* mapped = nullptr;
      throwIfFailed(zero->Map(0, nullptr, &mapped), "Map upload");
      std::memset(mapped, 0, limits.zeroPiece);
      zero->Unmap(0, nullptr);
      sceneBuffers_.keepZeroPiece(std::move(zero));
      notifyScenePiece({ScenePieceEvent::zeroPieceMade, 0, limits.zeroPiece});
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.zeroPiece) {
      const std::uint64_t n = std::min(limits.zeroPiece, bytes - offset);
      commandList->CopyBufferRegion(out.Get(), offset, sceneBuffers_.zeroPiece().Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
    }
    submitPiece();
  } else if (reuse) {
    if (!sceneBuffers_.uploadPiece()) {
      ComPtr<ID3D12Resource> piece;
      createBuffer(piece, limits.piece, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "scene upload piece");
      void* mapped = nullptr;
      throwIfFailed(piece->Map(0, nullptr, &mapped), "Map upload");
      // This piece is left mapped and its address is kept with it, so later uploads reuse both.
      // finishUploads gives it up through releaseUploadPieces.
      sceneBuffers_.keepUploadPiece(std::move(piece), mapped);
      notifyScenePiece({ScenePieceEvent::uploadPieceMade, 0, limits.piece});
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.piece) {
      // The last piece takes what remains: with a limit of 100 and 250 bytes the copies are 100 at
      // 0, 100 at 100 and 50 at 200.
      const std::uint64_t n = std::min(limits.piece, bytes - offset);
      parallelCopy(sceneBuffers_.uploadPieceMapped(), data + offset, n);
      commandList->CopyBufferRegion(out.Get(), offset, sceneBuffers_.uploadPiece().Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
      uploadStaging.push_back(sceneBuffers_.uploadPiece());
      // The submit must wait here, because the next round overwrites the same mapped memory.
      // Without the wait the GPU could copy the following piece's bytes to this offset.
      submitPiece();
    }
  } else {
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.piece) {
      const std::uint64_t n = std::min(limits.piece, bytes - offset);
      ComPtr<ID3D12Resource> piece;
      // Without reuse, each piece gets its own buffer of exactly its size. It is passed to
      // uploadStaging, which holds it until submitPiece has waited and releases it.
      createBuffer(piece, n, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "scene upload piece");
      notifyScenePiece({ScenePieceEvent::uploadPieceMade, 0, n});
      void* mapped = nullptr;
      throwIfFailed(piece->Map(0, nullptr, &mapped), "Map upload");
      parallelCopy(mapped, data + offset, n);
      piece->Unmap(0, nullptr);
      commandList->CopyBufferRegion(out.Get(), offset, piece.Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
      uploadStaging.push_back(std::move(piece));
      submitPiece();
    }
  }
  transitionResource(out.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  return out;
}

// The scene build's steps in their order, one function a step; the locals that pass from one step to
// a later one are its members. It lives for one call of Renderer::buildScene.
class SceneBuildSteps {
 public:
  // Keeps references only, so the renderer and the asset must outlive the object. Whether the
  // scene has meshes is settled once here, and all the steps go by that one answer.
  SceneBuildSteps(Renderer& renderer, const Asset& asset)
      : r_(renderer), asset_(asset), hasMeshes_(!asset.meshes.empty()) {}

  // Several steps depend on earlier ones: the chunk word needs the texture arrays and must be set
  // before the table is uploaded, the feature mask needs the material records, and the environment
  // takes over the importance table. finishUploads has to run before the structures are built, and
  // the bottom levels before the instance descriptors that point to them.
  void run() {
    startMarks();
    makeFrameConstants();
    uploadTextures();
    fillTextureChunkWord();
    uploadReflectionMaps();
    startTextureService();
    loadGgxEnergyTable();
    uploadMaterialRecords();
    uploadEmptyEmitters();
    makeKernelScratch();
    uploadImportanceTable();
    buildLights();
    uploadTextureTable();
    if (hasMeshes_) uploadFaceRecords();
    makePixelBuffers();
    uploadInstanceMeshes();
    if (hasMeshes_) uploadShadingNormals();
    adoptEnvironment();
    if (hasMeshes_) {
      uploadPositionsAndIndices();
      uploadFaceColoursAndOffsets();
    }
    uploadUv2Lists();
    finishUploads();
    // Without meshes there is nothing to build structures from. The streamed scene is started
    // instead, unless it is already running, and the remaining steps are skipped.
    if (!hasMeshes_) {
      if (!r_.streamScene().started()) r_.buildStreamStart();
      return;
    }
    buildBottomLevels();
    keepCountsAndBounds();
    fillInstanceDescriptors();
    r_.buildTopLevel();
  }

 private:
  using Geometry = SceneBuffers::Geometry;

  // A geometry buffer staged in one piece.
  template <typename T>
  void stage(Geometry which, const T& source, const char* label) {
    ComPtr<ID3D12Resource> buffer;
    // The copy is only recorded here; the buffer has its contents on the GPU once a later submit
    // has run.
    r_.uploadViaStaging(buffer, source.data(), renderer_scene_local::byteSize(source), label);
    r_.sceneBuffers_.adoptGeometry(which, std::move(buffer));
  }
  // A geometry buffer through uploadScenePiece.
  template <typename T>
  void uploadPiece(Geometry which, const T& source, const char* label) {
    r_.sceneBuffers_.adoptGeometry(which, r_.uploadScenePiece(source.data(), renderer_scene_local::byteSize(source), label));
  }

  // 1. The first timing mark (the caller holds the phase label).
  void startMarks() {
    r_.sceneInstances.startBuildTiming(platform::steadyNow());
    r_.sceneInstances.setReferenceInstance(asset_.movingInstance);
  }

  // 2. Frame constant buffers.
  void makeFrameConstants() {
    r_.traceBindings().makeConstantBuffers(r_.bufferMaker());
  }

  // 3. Texture arrays: the BC cache when it uploads, else the RGBA8 payloads.
  void uploadTextures() {
    table_.assign(asset_.surfaceSettings.begin(), asset_.surfaceSettings.end());
    // The cache upload gets table_ itself and may change it, so the copy from the asset comes
    // first. When it succeeds, the RGBA8 path below is skipped entirely.
    if (asset_.textureCache && r_.uploadBcTextureCache(asset_, table_)) return;
    const std::uint32_t side = table_.empty() ? 0 : table_[0];
    // The first word of the table is the side of a layer in texels. Layers above 1,024 are
    // accepted only through the cache, so reaching this point with a larger side ends the load
    // with an error.
    if (side > 1024) {
      throw std::runtime_error(
          "2048 texture layers need the BC texture cache (materials.k3bc), which could not be uploaded");
    }
    std::vector<std::uint32_t> albedoRead;
    std::vector<std::uint32_t> surfaceRead;
    const std::vector<std::uint32_t>* albedo = &asset_.albedoTexels;
    const std::vector<std::uint32_t>* surface = &asset_.surfaceTexels;
    // The asset may hold only a reference to the payloads, so they are read from the cache into
    // locals. The surface texels are taken from there only when the asset marks them as deferred;
    // otherwise its own are used.
    if (asset_.textureCache) {
      readMaterialPayloads(asset_, albedoRead, surfaceRead);
      albedo = &albedoRead;
      if (asset_.surfacePayloadDeferred) surface = &surfaceRead;
    }
    const std::uint64_t layerTexels = std::uint64_t{side} * side;
    // The number of layers follows from the texel count: with a side of 1,024 a layer has
    // 1,048,576 texels, so 3,145,728 texels are 3 layers. A side of 0 gives 0 layers instead of a
    // division by zero.
    const auto layers = static_cast<std::uint32_t>(layerTexels ? albedo->size() / layerTexels : 0);
    const TextureUploadContext context = r_.textureUploadContext();
    SceneTextures& textures = r_.sceneTextures_;
    std::vector<ComPtr<ID3D12Resource>> albedoChunks = textures.uploadTextureArrays(context, *albedo, side, layers, true, 1);
    // Surface texels are used only when there are as many as albedo texels. Otherwise each layer
    // gets a single flat texel in a 1 by 1 array, so that a layer index valid for albedo is valid
    // here too.
    std::vector<ComPtr<ID3D12Resource>> surfaceChunks =
        surface->size() == albedo->size()
            ? textures.uploadTextureArrays(context, *surface, side, layers, false, 2)
            : textures.uploadTextureArrays(context, std::vector<std::uint32_t>(layers, renderer_scene_local::kSurfaceFlatTexel),
                                           1, layers, false, 2);
    textures.setAlbedoLayers(layers);
    ComPtr<ID3D12Resource> albedoFirst = albedoChunks.empty() ? nullptr : albedoChunks[0];
    ComPtr<ID3D12Resource> surfaceFirst = surfaceChunks.empty() ? nullptr : surfaceChunks[0];
    textures.setGroup(0, std::move(albedoFirst), std::move(albedoChunks));
    textures.setGroup(1, std::move(surfaceFirst), std::move(surfaceChunks));
    textures.setGroup(2, nullptr, {});
    D3D12_SHADER_RESOURCE_VIEW_DESC nullArray{};
    nullArray.Format = DXGI_FORMAT_BC3_UNORM_SRGB;
    nullArray.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
    nullArray.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    nullArray.Texture2DArray = {0, 1, 0, 1, 0, 0.0f};
    // A view without a resource is a null descriptor: shaders that read it get zeros. It still
    // needs a full description, as D3D12 cannot derive the format and dimension from a missing
    // resource.
    r_.device->CreateShaderResourceView(nullptr, &nullArray,
                                        r_.uavCpuDescriptor(static_cast<std::uint32_t>(r_.uavHeapBase) + 10));
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      SceneTextures::writeTextureGroupDescriptors(context, g, textures.chunks(g));
  }

  // 4. The texture chunk word.
  void fillTextureChunkWord() {
    const SceneTextures& textures = r_.sceneTextures_;
    const auto albedoCount = static_cast<std::uint32_t>(textures.chunks(0).size());
    const auto surfaceCount = static_cast<std::uint32_t>(textures.chunks(1).size());
    // Writes into the CPU copy of the table, which uploadTextureTable sends to the GPU later. A
    // table of fewer than four words has no place for the value and is left alone.
    if (table_.size() >= 4) table_[3] = textureChunkWord(albedoCount, surfaceCount);
    if (albedoCount > 1 || surfaceCount > 1) {
      platform::writeLogLine("TEXTURE CHUNKS albedo_slices=" + platform::formatUInt(textures.albedoLayers()) +
                             " albedo_arrays=" + platform::formatUInt(albedoCount) +
                             " surface_arrays=" + platform::formatUInt(surfaceCount) +
                             " roughness_arrays=" + platform::formatUInt(textures.chunks(2).size()) +
                             " (2048 slices per array)");
    }
  }

  // 5. Reflection maps.
  void uploadReflectionMaps() {
    r_.sceneBuffers_.adoptReflectionMaps(SceneTextures::uploadFloatTextureArray(
        r_.textureUploadContext(), asset_.reflectionMapTexels, asset_.reflectionMapSize, asset_.reflectionMapCount,
        renderer_scene_local::kReflectionMapSlot));
  }

  // 6. The texture service, else the reflection bitmaps.
  void startTextureService() {
    r_.startTextureService(asset_);
    if (r_.sceneTextures_.service()) {
      r_.sceneTextures_.dropReflectionBitmaps();  // the service serves them
    } else {
      r_.sceneTextures_.uploadReflectionBitmaps(r_.textureUploadContext(), asset_.reflectionBitmaps);
    }
  }

  // 7. The GGX energy table.
  void loadGgxEnergyTable() {
    // The words are kept in a member because uploadMaterialRecords moves them on in the next step.
    // With 3 records, the range passed below is the first 84 words.
    words_ = renderer_scene_local::materialWordsOf(asset_);
    // Only the records (not the extra words behind them) may ask for the table.
    r_.loadGgxEnergyTable(r_.kernelSets_.folder(),
                          std::vector<std::uint32_t>(words_.begin(), words_.begin() + 28 * asset_.layerRecords.size()));
    r_.sceneBuildTimingMark(r_.sceneInstances.buildTimingMark(), "textures");
  }

  // 8. Material records: the buffer, a baseline and a working copy.
  void uploadMaterialRecords() {
    ComPtr<ID3D12Resource> buffer;
    // The words are staged before they are moved into sceneBuffers_. After this step words_ is
    // empty and the working copy there is the one to read.
    r_.uploadViaStaging(buffer, words_.data(), renderer_scene_local::byteSize(words_), "material records");
    r_.sceneBuffers_.adoptMaterialRecords(std::move(words_), std::move(buffer));
  }

  // 9. Emitters: one zero header until emitter sampling replaces it.
  void uploadEmptyEmitters() {
    const std::array<std::uint8_t, renderer_scene_local::kEmitterRecordBytes> noEmitters{};
    ComPtr<ID3D12Resource> emitterBuffer;
    r_.uploadViaStaging(emitterBuffer, noEmitters.data(), noEmitters.size(), "emitter records");
    r_.emitters.installBuffer(std::move(emitterBuffer));
  }

  // 10. Kernel scratch: zeros staged into a temporary, copied into an unordered-access buffer.
  void makeKernelScratch() {
    using renderer_scene_local::kKernelScratchBytes;
    const std::vector<std::uint8_t> zeros(kKernelScratchBytes, 0);
    ComPtr<ID3D12Resource> temporary;
    r_.uploadViaStaging(temporary, zeros.data(), zeros.size(), "kernel scratch (zeros)");
    // uploadViaStaging leaves its buffer ready for shader reads, so it has to be made a copy
    // source first.
    r_.transitionResource(temporary.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                          D3D12_RESOURCE_STATE_COPY_SOURCE);
    ComPtr<ID3D12Resource> scratch;
    r_.createBuffer(scratch, kKernelScratchBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, true,
                    "kernel scratch");
    r_.commandList->CopyBufferRegion(scratch.Get(), 0, temporary.Get(), 0, kKernelScratchBytes);
    r_.transitionResource(scratch.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r_.sceneBuffers_.adoptKernelScratch(std::move(scratch));
    // The copy is recorded but has not run, so the temporary must stay alive until finishUploads
    // has waited and cleared the list.
    r_.uploadStaging.push_back(std::move(temporary));
  }

  // 11. The environment importance table.
  void uploadImportanceTable() {
    r_.uploadViaStaging(importanceTable_, asset_.environmentAlias.data(),
                        renderer_scene_local::byteSize(asset_.environmentAlias), "environment importance table");
  }

  // 12. The scene lights and the light buffer.
  void buildLights() {
    r_.lights.loadScene(asset_);
    r_.rebuildLightBuffer();
  }

  // 13. The texture table and the scene feature mask.
  void uploadTextureTable() {
    ComPtr<ID3D12Resource> buffer;
    r_.uploadViaStaging(buffer, table_.data(), renderer_scene_local::byteSize(table_), "texture table");
    SceneBuffers& buffers = r_.sceneBuffers_;
    buffers.adoptTextureTable(std::move(table_), std::move(buffer));
    // Starts from the present mask and lets the function adjust it. The working material records
    // and the adopted table are its inputs, so both must be in place by now.
    std::uint32_t features = r_.frameFigures().sceneFeatureMask();
    updateSceneFeatureMask(features, buffers.workingMaterialRecords(), buffers.textureTable());
    r_.figures_.noteSceneFeatures(features);
  }

  // 14. Material face records.
  void uploadFaceRecords() {
    r_.sceneBuffers_.adoptGeometry(Geometry::faceRecords,
                                   r_.uploadScenePiece(asset_.faceRecords.data(),
                                                       renderer_scene_local::byteSize(asset_.faceRecords),
                                                       "material face records"));
  }

  // 15. Per-pixel buffers and the pixel readback.
  void makePixelBuffers() {
    // 16 bytes a pixel, with the 64-bit factor first so that the product cannot overflow 32 bits:
    // 1920 by 1080 gives 33,177,600 bytes. The first buffer has 32 bytes more, 33,177,632.
    const std::uint64_t pixelBytes = std::uint64_t{16} * r_.outputWidth() * r_.outputHeight();
    std::array<ComPtr<ID3D12Resource>, 2> pixels;
    ComPtr<ID3D12Resource> readback;
    r_.createBuffer(pixels[0], pixelBytes + 32, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    "per-pixel buffer 0");
    r_.createBuffer(pixels[1], pixelBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    "per-pixel buffer 1");
    r_.createBuffer(readback, 32, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "pixel readback");
    r_.sceneBuffers_.adoptPixelBuffers(std::move(pixels), std::move(readback));
  }

  // 16. The mesh of every instance.
  void uploadInstanceMeshes() {
    std::vector<std::uint32_t> meshes(asset_.instances.size());
    // The low 24 bits of the packed word are the id, which in the asset is the mesh index; the top
    // 8 are the instance mask. 0xFF000005 means mesh 5.
    for (std::size_t i = 0; i < asset_.instances.size(); ++i) meshes[i] = asset_.instances[i].instanceIdAndMask & 0xFFFFFFu;
    r_.sceneInstances.setInstanceMeshes(std::move(meshes));
    if (hasMeshes_) stage(Geometry::instanceMeshes, r_.sceneInstances.instanceMeshes(), "instance meshes");
  }

  // 17. Shading normals.
  void uploadShadingNormals() {
    uploadPiece(Geometry::shadingNormals, asset_.shadingNormals, "shading normals");
  }

  // 18. The environment map; the environment cache holds the scene's own entry.
  void adoptEnvironment() {
    ComPtr<ID3D12Resource> environmentMap;
    r_.uploadViaStaging(environmentMap, asset_.environmentTexels.data(),
                        renderer_scene_local::byteSize(asset_.environmentTexels), "environment map");
    // The importance table made in step 11 is moved on here, so importanceTable_ is empty
    // afterwards. The CPU texels and alias data go along with the GPU buffers.
    r_.adoptSceneEnvironment(std::move(environmentMap), std::move(importanceTable_), asset_.environmentTexels,
                             asset_.environmentAlias, asset_.hasEnvironmentImportance);
  }

  // 19. Vertex positions and triangle indices.
  void uploadPositionsAndIndices() {
    uploadPiece(Geometry::positions, asset_.positions, "vertex positions");
    uploadPiece(Geometry::indices, asset_.indices, "triangle indices");
  }

  // 20. Face colours and the mesh offsets.
  void uploadFaceColoursAndOffsets() {
    uploadPiece(Geometry::faceColours, asset_.faceColours, "face colours");
    // Two words a mesh: mesh m has its first vertex at word 2m and its first triangle at 2m + 1.
    std::vector<std::uint32_t> offsets;
    offsets.reserve(asset_.meshes.size() * 2);
    for (const MeshRange& mesh : asset_.meshes) {
      offsets.push_back(mesh.firstVertex);
      offsets.push_back(mesh.firstTriangle);
    }
    stage(Geometry::meshOffsets, offsets, "mesh offsets");
  }

  // 21. The UV2 lists (an empty list becomes one word) and their views.
  void uploadUv2Lists() {
    using renderer_scene_local::structuredView;
    std::vector<std::uint32_t> index(asset_.uv2MeshOffsets.begin(), asset_.uv2MeshOffsets.end());
    std::vector<std::uint32_t> data(asset_.uv2Data.begin(), asset_.uv2Data.end());
    // A GPU buffer cannot have size 0, so an empty list gets one word. The views below take their
    // element counts from the padded lists and so cover that word as well.
    if (index.empty()) index.push_back(0xFFFFFFFFu);
    if (data.empty()) data.push_back(0);
    stage(Geometry::uv2Index, index, "uv2 index");
    stage(Geometry::uv2Data, data, "uv2 data");
    const auto base = static_cast<std::uint32_t>(r_.uavHeapBase);
    const D3D12_SHADER_RESOURCE_VIEW_DESC indexView = structuredView(static_cast<std::uint32_t>(index.size()));
    const D3D12_SHADER_RESOURCE_VIEW_DESC dataView = structuredView(static_cast<std::uint32_t>(data.size()));
    const SceneBuffers& buffers = r_.sceneBuffers_;
    r_.device->CreateShaderResourceView(buffers.geometry(Geometry::uv2Index).Get(), &indexView,
                                        r_.uavCpuDescriptor(base + 16510));
    r_.device->CreateShaderResourceView(buffers.geometry(Geometry::uv2Data).Get(), &dataView,
                                        r_.uavCpuDescriptor(base + 16511));
  }

  // 22. Everything recorded so far runs; the upload pieces go.
  void finishUploads() {
    // The staging buffers and upload pieces are sources of recorded copies and can go only after
    // this wait. The command list stays closed afterwards; buildBottomLevel and buildTopLevel
    // reset it themselves when they start to record.
    r_.submitAndWait();
    releaseComVector(r_.uploadStaging);
    r_.sceneBuffers_.releaseUploadPieces();
    r_.sceneBuildTimingMark(r_.sceneInstances.buildTimingMark(), "uploads");
  }

  // 23. Bottom-level structures (the scene's cut-out faces stay known for the rebuilds after edits).
  void buildBottomLevels() {
    // Must come before the build, which reads these cut-outs from accelerationScenes to decide
    // which meshes are opaque.
    r_.accelerationScenes.keepFaceCutouts(asset_.faceCutouts);
    r_.buildBottomLevel(asset_);
  }

  // 24. Counts and bounds.
  void keepCountsAndBounds() {
    r_.sceneInstances.takeScene(asset_);
    r_.sceneBuildTimingMark(r_.sceneInstances.buildTimingMark(), "bounds");
  }

  // 25. Instance descriptors: the mesh's bottom level, the instance's own index; the caustic generators.
  void fillInstanceDescriptors() {
    // Compaction has replaced structures and so changed their addresses, which is why the link is
    // made only when buildBottomLevel is completely done. buildTopLevel copies the finished
    // descriptors next.
    r_.sceneInstances.linkBottomLevels(r_.accelerationScenes);
    r_.caustics.buildGenerators(asset_, r_.sceneBuffers_.workingMaterialRecords(), r_.sceneInstances.materialCount());
    r_.sceneBuildTimingMark(r_.sceneInstances.buildTimingMark(), "instances+caustics");
  }

  Renderer& r_;
  const Asset& asset_;
  const bool hasMeshes_;
  std::vector<std::uint32_t> table_;  // the texture table, from step 3 to step 13
  std::vector<std::uint32_t> words_;  // the material words, from step 7 to step 8
  ComPtr<ID3D12Resource> importanceTable_;  // from step 11 to step 18
};

void Renderer::buildScene(const Asset& asset) {
  // Step 1's phase label, restored on every exit; the steps' last one, 26, is the top levels.
  const gpu::PhaseLabelScope phase("scene load");
  // The steps object is a temporary, so the CPU copies and buffer references it still holds go
  // away at the end of this statement, also when a step throws.
  SceneBuildSteps(*this, asset).run();
}
