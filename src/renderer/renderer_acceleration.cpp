// The scene's ray-tracing structures: one bottom-level structure per mesh, built in batches that keep
// the scratch memory in flight bounded and compacted batch by batch; the static and dynamic top-level
// structures; and their live upkeep (full rebuilds, the switch to an updatable static structure,
// per-frame patches and updates, the dynamic descriptor buffer).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/processor_count.h"
#include "platform/text.h"
#include "renderer/acceleration_switches.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "scene/asset_timing.h"

namespace renderer_acceleration {

constexpr std::uint64_t kSizeLimit = 0x100000000;  // 4 GiB: one GPU buffer
constexpr std::size_t kPatchAllAbove = 65536;      // dirty descriptors patched one by one up to this
// Instances one thread fills when makeStaticUpdatable writes its descriptors, so a scene of up to
// this many starts no extra thread.
constexpr std::size_t kDescriptorChunk = 65536;
constexpr std::uint32_t kFirstDynamicCapacity = 4096;

using Inputs = D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS;
using PrebuildInfo = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO;

// The build and copy calls exist only on this newer interface, so the plain list is queried for it
// at each use and a failed query throws. The returned pointer holds its own reference, which lasts
// through a call chained onto the temporary.
ComPtr<ID3D12GraphicsCommandList4> rayTracingList(ID3D12GraphicsCommandList* list) {
  ComPtr<ID3D12GraphicsCommandList4> out;
  throwIfFailed(list->QueryInterface(IID_PPV_ARGS(out.GetAddressOf())), "Ray-tracing command list");
  return out;
}

// Asks the driver for the largest result and the scratch sizes that a build with these inputs
// needs. It runs on the CPU and does not read the buffers behind the GPU addresses, so it may be
// called before descriptors are written, or with a zero address.
PrebuildInfo prebuild(ID3D12Device* device, const Inputs& inputs) {
  ComPtr<ID3D12Device5> device5;
  throwIfFailed(device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "Ray-tracing device");
  PrebuildInfo info{};
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &info);
  return info;
}

// The same inputs serve both the size query and the build, which keeps the flags and count the
// buffers were sized for equal to those they are built with. The count is narrowed to 32 bits.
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
// An in-place update is legal only on a structure first built with the update flag, so anything
// later passed to recordBuild with update=true must use these flags from the start.
constexpr auto kUpdatable = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE | kFastTrace);

// Records one build without post-build data and adds no barrier: the caller must place one on the
// destination before anything reads it. Destination, scratch and the descriptor buffer behind the
// inputs must all stay alive until the GPU has run the list.
void recordBuild(ID3D12GraphicsCommandList* list, ID3D12Resource* destination, const Inputs& inputs,
                 ID3D12Resource* scratch, bool update) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
  desc.DestAccelerationStructureData = destination->GetGPUVirtualAddress();
  desc.Inputs = inputs;
  // An update reads the old structure and writes the new one to the same address, so no second
  // buffer is needed. The instance count must equal that of the last full build.
  if (update) {
    desc.Inputs.Flags = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
        desc.Inputs.Flags | D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PERFORM_UPDATE);
    desc.SourceAccelerationStructureData = desc.DestAccelerationStructureData;
  }
  desc.ScratchAccelerationStructureData = scratch->GetGPUVirtualAddress();
  rayTracingList(list)->BuildRaytracingAccelerationStructure(&desc, 0, nullptr);
}

// Rounds down, so 1,999,999 ns gives 1, and a zero or negative span gives 0 instead of wrapping to
// a huge unsigned number.
std::uint64_t wholeMs(std::chrono::steady_clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) / 1000000 : 0;
}

// "SCENE BUILD TIMING <step> ms=<whole ms>" when asset timing is on; the mark moves to now.
void timingLine(std::chrono::steady_clock::time_point& mark, const char* step) {
  // With timing off the mark is left untouched. With it on, each line covers the time since the
  // previous one, across method boundaries, because the builders share one mark.
  if (!assetTimingEnabled()) return;
  platform::writeLogLine(std::string("SCENE BUILD TIMING ") + step + " ms=" + platform::formatUInt(wholeMs(mark)));
  mark = platform::steadyNow();
}

std::string blasName(std::uint32_t mesh, const char* suffix = "") {
  return "BLAS mesh " + platform::formatUInt(mesh) + suffix;
}

// The list must be in ascending order. On an unsorted one the binary search can miss a member, and
// rebuildTopLevel would then put that instance in both structures.
bool containsSorted(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Runs body(begin, end) over [0, count) in chunks, one thread per chunk, and joins them.
template <typename F>
void inChunks(std::size_t count, std::size_t chunk, F&& body) {
  // Rounds up: 150,000 items in chunks of 65,536 give 3 chunks, the last one holding 18,928. A
  // count of zero gives 0 chunks and still calls the body once, with an empty range.
  const std::size_t chunks = (count + chunk - 1) / chunk;
  if (chunks <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  // The jthread destructors join at the end of the function, which is what keeps the captured
  // references valid. An exception leaving the body on a worker ends the process, so bodies must
  // not throw there.
  std::vector<std::jthread> workers;
  workers.reserve(chunks - 1);
  for (std::size_t c = 1; c < chunks; ++c) {
    workers.emplace_back([&, c] { body(c * chunk, std::min(count, (c + 1) * chunk)); });
  }
  // The calling thread takes the first chunk itself. With at least two chunks the count exceeds
  // one chunk, so this end needs no clamping.
  body(std::size_t{0}, chunk);
}

// Held behind a function so that the switch and its test reset reach the same value. An empty
// optional means the environment has not been read yet.
std::optional<bool>& compactionSwitchCache() {
  static std::optional<bool> cached;
  return cached;
}

}  // namespace renderer_acceleration

// Reads the variable once and keeps the answer. Only the exact text "0" turns compaction off; an
// unset variable or any other text, such as "false", leaves it on.
bool blasCompactionSwitch() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::optional<bool>& cached = renderer_acceleration::compactionSwitchCache();
  if (!cached) {
    const std::optional<std::string> value = platform::environmentValue("HALVANE_BLAS_COMPACTION");
    cached = !(value && *value == "0");
  }
  return *cached;
}

// Empties the cache, so the next call of the switch reads the environment again.
void resetBlasCompactionSwitchForTesting() { renderer_acceleration::compactionSwitchCache().reset(); }

// --- Bottom level ----------------------------------------------------------------------------------

void Renderer::buildBottomLevel(const Asset& asset) {
  buildBottomLevel(asset.meshes.data(), asset.meshes.size(), asset.faceRecords,
                   std::span<const std::uint32_t>(asset.faceColours.data(), asset.faceColours.size()));
}

// Sizes, creates and records one structure per mesh, in mesh order, and submits whenever a batch
// is full. The geometry buffers must already hold their data, because the builds read vertices and
// indices straight from them. On return all builds have finished on the GPU.
void Renderer::buildBottomLevel(const MeshRange* meshes, std::size_t count, std::span<const std::uint32_t> faceRecords,
                                std::span<const std::uint32_t> faceColours) {
  const auto start = platform::steadyNow();
  accelerationScenes.beginBottomLevel(blasCompactionSwitch());
  // Read back from the object that flushBlasBatch also asks, so the build flags, the size slots
  // and the compaction step follow one answer.
  const bool compaction = accelerationScenes.compaction();
  accelerationScenes.releaseBottomLevels();
  if (compaction && count > 0) {
    // One 64-bit size per build in a batch. The pair of buffers is created once and reused, since
    // each batch's sizes are read back before the next batch is recorded.
    constexpr std::uint64_t sizeBytes = 8 * AccelerationScenes::kBatchBuilds;
    ComPtr<ID3D12Resource> sizes;
    ComPtr<ID3D12Resource> readback;
    createCompactedSizeBuffers(sizeBytes, "BLAS", sizes, readback);
    accelerationScenes.takeCompactionBuffers(std::move(sizes), std::move(readback));
  }

  // A mesh is opaque when none of its faces is an alpha cut-out.
  std::vector<std::uint8_t> meshOpaque(count, 1);
  const FaceCutouts& faceCutouts = accelerationScenes.faceCutouts();
  // At least 256 meshes per thread, so small scenes do not pay for thread starts. With 8
  // processors, 10,000 meshes give chunks of 1,250 and 8 threads in all, while 1,000 meshes give
  // chunks of 256 and only 4.
  const std::size_t meshesPerChunk = std::max<std::size_t>(
      256, (count + platform::usableProcessorCount() - 1) / platform::usableProcessorCount());
  // The threads write different elements of a byte vector, which needs no lock. A vector<bool>
  // would pack neighbouring meshes into shared bytes and make these writes race.
  renderer_acceleration::inChunks(count, meshesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      const std::uint64_t first = meshes[m].firstTriangle;
      if (faceCutouts.anyCuts(faceRecords, faceColours, first, first + meshes[m].triangleCount)) meshOpaque[m] = 0;
    }
  });
  accelerationScenes.setMeshOpaque(std::move(meshOpaque));
  renderer_acceleration::timingLine(sceneInstances.buildTimingMark(), "opaque-flags");

  const D3D12_GPU_VIRTUAL_ADDRESS positions = sceneBuffers_.address(SceneBuffers::Geometry::positions);
  const D3D12_GPU_VIRTUAL_ADDRESS triangles = sceneBuffers_.address(SceneBuffers::Geometry::indices);
  for (std::uint32_t i = 0; i < count; ++i) {
    const MeshRange& mesh = meshes[i];
    // Opens a command list for the first mesh and again after a flush at the end of the previous
    // pass. While a batch is open its recorded builds must not be reset away.
    if (!accelerationScenes.batchOpen()) resetCommandList();
    D3D12_RAYTRACING_GEOMETRY_DESC geometry{};
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    // The opaque flag lets rays accept a hit without running an any-hit shader. Meshes with
    // cut-out faces must go without it, or their holes would be traced as solid.
    geometry.Flags = accelerationScenes.meshOpaque()[i] ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE
                                                        : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
    geometry.Triangles.Transform3x4 = 0;
    geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
    geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    geometry.Triangles.IndexCount = 3 * mesh.triangleCount;
    geometry.Triangles.VertexCount = mesh.vertexCount;
    // A triangle is three 32-bit indices and a vertex three floats, 12 bytes each, so
    // firstTriangle 100 starts at byte 1,200. Widening before the multiplication matters: 400
    // million triangles give 4.8 billion bytes, more than 32 bits hold. As the vertex address
    // starts at the mesh's own first vertex, its indices count from there.
    geometry.Triangles.IndexBuffer = triangles + 12 * std::uint64_t{mesh.firstTriangle};
    geometry.Triangles.VertexBuffer.StartAddress = positions + 12 * std::uint64_t{mesh.firstVertex};
    geometry.Triangles.VertexBuffer.StrideInBytes = 12;
    renderer_acceleration::Inputs inputs{};
    inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    // A structure can be copied in compacted form only if it was built with this flag, so it is
    // set exactly when compactBlasBatch will run.
    inputs.Flags = compaction ? static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
                                    renderer_acceleration::kFastTrace |
                                    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION)
                              : renderer_acceleration::kFastTrace;
    inputs.NumDescs = 1;
    inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    inputs.pGeometryDescs = &geometry;
    const renderer_acceleration::PrebuildInfo info = renderer_acceleration::prebuild(device.Get(), inputs);
    // Checked before any buffer is created, so that an oversized mesh ends with a message the user
    // can act on. A size of exactly 4 GiB is already refused.
    if (info.ResultDataMaxSizeInBytes >= renderer_acceleration::kSizeLimit ||
        info.ScratchDataSizeInBytes >= renderer_acceleration::kSizeLimit) {
      throw std::runtime_error(
          "This scene is larger than the graphics API allows: one mesh has " + platform::formatUInt(mesh.triangleCount) +
          " triangles, and its ray-tracing structure would need " +
          platform::formatUInt(info.ResultDataMaxSizeInBytes >> 20) +
          " MB in one GPU buffer (at most 4 GB). Split that mesh in 3ds Max or Blender (or lower its displacement / "
          "subdivision detail) and update the scene.");
    }
    // This mesh's scratch would push the batch over its limit, so the builds recorded so far are
    // run first. The flush leaves no list open for recording, hence the reset before this mesh is
    // recorded.
    if (accelerationScenes.batchOverflows(info.ScratchDataSizeInBytes)) {
      flushBlasBatch();
      resetCommandList();
    }
    ComPtr<ID3D12Resource> blas;
    createBuffer(blas, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true,
                 renderer_acceleration::blasName(i).c_str());
    // Added in mesh order to the list emptied at the start, because compaction later finds and
    // replaces a structure by its mesh index.
    accelerationScenes.addBottomLevel(blas);
    // Every build has its own scratch buffer. It is handed to addBuild below and not dropped here,
    // as the GPU works in it until the batch has been submitted and waited for.
    ComPtr<ID3D12Resource> scratch;
    createBuffer(scratch, info.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                 true, renderer_acceleration::blasName(i, " scratch").c_str());

    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
    desc.DestAccelerationStructureData = blas->GetGPUVirtualAddress();
    desc.Inputs = inputs;
    desc.ScratchAccelerationStructureData = scratch->GetGPUVirtualAddress();
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC postbuild{};
    postbuild.InfoType = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE;
    // The GPU writes the compacted size into this build's own slot once the build is done. The
    // slots must follow the order of the compaction list, because compactBlasBatch pairs them by
    // position.
    if (compaction) {
      postbuild.DestBuffer =
          accelerationScenes.compactedSizes()->GetGPUVirtualAddress() + accelerationScenes.nextSizeOffset();
    }
    // No barrier is needed between these builds: each writes only its own result and scratch, so
    // the GPU may overlap them. One barrier in flushBlasBatch covers the whole batch.
    renderer_acceleration::rayTracingList(commandList.Get())
        ->BuildRaytracingAccelerationStructure(&desc, compaction ? 1 : 0, compaction ? &postbuild : nullptr);

    // Registers the build with the open batch; a true result means that the batch is full and has
    // to run now.
    if (accelerationScenes.addBuild(i, std::move(scratch), info.ScratchDataSizeInBytes,
                                    info.ResultDataMaxSizeInBytes)) {
      flushBlasBatch();
    }
  }
  // Runs the last, partly filled batch. Without it those builds would be recorded but never
  // submitted.
  if (accelerationScenes.batchOpen()) flushBlasBatch();

  if (compaction) {
    accelerationScenes.endBottomLevel();
    platform::writeLogLine("BLAS COMPACTION meshes=" + platform::formatUInt(accelerationScenes.bottomLevels().size()) +
                           " before_mb=" + platform::formatUInt(accelerationScenes.bytesBeforeCompaction() >> 20) +
                           " after_mb=" + platform::formatUInt(accelerationScenes.bytesAfterCompaction() >> 20) +
                           " ms=" + platform::formatUInt(renderer_acceleration::wholeMs(start)));
  }
  renderer_acceleration::timingLine(sceneInstances.buildTimingMark(), "blas");
}

// The GPU writes the sizes to the first buffer as unordered access. The CPU cannot map that one,
// so a copy goes to the second, which as a readback buffer stays in the copy-destination state.
void Renderer::createCompactedSizeBuffers(std::uint64_t bytes, const std::string& what, ComPtr<ID3D12Resource>& sizes,
                                          ComPtr<ID3D12Resource>& readback) {
  createBuffer(sizes, bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
               (what + " compacted sizes").c_str());
  createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
               (what + " compacted sizes readback").c_str());
}

// The order matters: the batch is closed and the staging buffers are released only after the wait,
// since the GPU uses them until then. Compaction comes last because it needs finished builds and
// their sizes. Callers that go on recording must reset the command list.
void Renderer::flushBlasBatch() {
  uavBarrier(nullptr);
  submitAndWait();
  accelerationScenes.closeBatch();
  releaseComVector(uploadStaging);
  if (accelerationScenes.compaction()) compactBlasBatch();
}

// Takes two submissions. The first brings the compacted sizes to the CPU, which must know them to
// create the smaller buffers; the second copies the structures into those buffers. Only then are
// the originals replaced.
void Renderer::compactBlasBatch() {
  const std::vector<std::uint32_t>& waiting = accelerationScenes.compactionList();
  const std::size_t n = waiting.size();
  if (n == 0) return;
  ID3D12Resource* sizeBuffer = accelerationScenes.compactedSizes();
  ID3D12Resource* readback = accelerationScenes.compactedSizesReadback();
  resetCommandList();
  transitionResource(sizeBuffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Only the slots this batch filled are copied: 3 builds move 24 bytes.
  commandList->CopyBufferRegion(readback, 0, sizeBuffer, 0, 8 * n);
  // Returned to its first state so that the next batch's builds can write their sizes here.
  transitionResource(sizeBuffer, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  submitAndWait();

  std::vector<std::uint64_t> sizes(n);
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), "BLAS compacted size readback");
  std::memcpy(sizes.data(), mapped, 8 * n);
  // An empty range tells the driver that the CPU changed nothing in the mapped memory.
  const D3D12_RANGE nothingWritten{0, 0};
  readback->Unmap(0, &nothingWritten);
  resetCommandList();

  std::vector<std::pair<std::uint32_t, ComPtr<ID3D12Resource>>> compacted;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t index = waiting[k];
    const std::uint64_t size = sizes[k];
    ID3D12Resource* built = accelerationScenes.bottomLevel(index);
    // A structure with no reported size, or one that would not shrink, keeps its original buffer
    // and costs no copy.
    if (size == 0 || size >= built->GetDesc().Width) continue;
    ComPtr<ID3D12Resource> copy;
    createBuffer(copy, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true,
                 renderer_acceleration::blasName(index, " (compacted)").c_str());
    renderer_acceleration::rayTracingList(commandList.Get())
        ->CopyRaytracingAccelerationStructure(copy->GetGPUVirtualAddress(), built->GetGPUVirtualAddress(),
                                              D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
    // The copies wait here instead of replacing the originals at once, because the GPU still has
    // to read each original when the list runs.
    compacted.emplace_back(index, std::move(copy));
  }
  uavBarrier(nullptr);
  submitAndWait();
  for (auto& [index, copy] : compacted) accelerationScenes.replaceBottomLevel(index, std::move(copy));
  std::uint64_t bytesAfter = 0;
  // Counted after the replacement, from the buffers now in place, so structures that were not
  // compacted enter at their full size.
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
  // One instance descriptor is 64 bytes. An empty vector may return a null pointer, which memcpy
  // must not be given.
  if (!descriptors.empty()) std::memcpy(mapped, descriptors.data(), 64 * descriptors.size());
  buffer->Unmap(0, nullptr);
  return buffer;
}

// Builds from whatever inputs and scratch accelerationScenes holds, so those must be set first.
// The scratch is sized for a full build and for an update, so either can be asked for. The barrier
// makes later work in the same list wait for the result.
void Renderer::recordDynamicTlasBuild(bool update) {
  ID3D12Resource* tlas = accelerationScenes.dynamicTopLevel();
  renderer_acceleration::recordBuild(commandList.Get(), tlas, accelerationScenes.dynamicInputs(),
                                     accelerationScenes.dynamicScratch(), update);
  uavBarrier(tlas);
}

// Puts the reference instance alone into the updatable dynamic structure and all others into the
// static one. Descriptors carry bottom-level addresses, and compaction changes those, so they must
// be filled in after buildBottomLevel has finished.
void Renderer::buildTopLevel() {
  // The reference instance's descriptor; an instance list without it gives a descriptor nothing can hit.
  D3D12_RAYTRACING_INSTANCE_DESC reference{};
  // The diagonal gives an identity transform. The zeroed mask and bottom-level address are what
  // keep rays from hitting it.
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
  // When the reference is the only instance, the static structure still gets one entry: a copy of
  // it with mask 0, which no ray can hit, so the instance is not seen twice.
  if (staticList.empty()) {
    staticList.push_back(reference);
    staticList.back().InstanceMask = 0;
  }

  // The list is opened before the staged upload, and the staging memory is released only after the
  // submission below has finished.
  resetCommandList();
  ComPtr<ID3D12Resource> staticDescs;
  uploadViaStaging(staticDescs, staticList.data(), 64 * staticList.size(), "static TLAS instance descs");
  const renderer_acceleration::Inputs staticIn = renderer_acceleration::topLevelInputs(
      renderer_acceleration::kFastTrace, staticList.size(), staticDescs->GetGPUVirtualAddress());
  const renderer_acceleration::PrebuildInfo staticInfo = renderer_acceleration::prebuild(device.Get(), staticIn);
  ComPtr<ID3D12Resource> staticTlas;
  createBuffer(staticTlas, staticInfo.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "static TLAS");
  accelerationScenes.takeStaticTopLevel(staticTlas);
  ComPtr<ID3D12Resource> staticScratch;
  createBuffer(staticScratch, staticInfo.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS scratch");
  renderer_acceleration::recordBuild(commandList.Get(), staticTlas.Get(), staticIn, staticScratch.Get(), false);
  uavBarrier(staticTlas.Get());
  // The wait also lets the local descriptor and scratch buffers go when the function returns. The
  // static structure is not updatable at this stage and has no further use for them.
  submitAndWait();
  releaseComVector(uploadStaging);
  renderer_acceleration::timingLine(sceneInstances.buildTimingMark(), "static-tlas");

  ComPtr<ID3D12Resource> dynamicDescBuffer, dynamicTlas, dynamicTlasScratch;
  // Kept in an upload heap so that the CPU can rewrite the descriptor directly, without a staging
  // copy, when the instance moves.
  createBuffer(dynamicDescBuffer, 64, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
               "dynamic TLAS instance descs");
  void* mapped = nullptr;
  throwIfFailed(dynamicDescBuffer->Map(0, nullptr, &mapped), "Moving instance upload");
  std::memcpy(mapped, &reference, 64);
  dynamicDescBuffer->Unmap(0, nullptr);
  const renderer_acceleration::Inputs dynamicInputs = renderer_acceleration::topLevelInputs(
      renderer_acceleration::kUpdatable, 1, dynamicDescBuffer->GetGPUVirtualAddress());
  const renderer_acceleration::PrebuildInfo dynamicInfo = renderer_acceleration::prebuild(device.Get(), dynamicInputs);
  createBuffer(dynamicTlas, dynamicInfo.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS");
  // The scratch is kept for both full builds and updates, so it takes the larger of the two sizes.
  createBuffer(dynamicTlasScratch,
               std::max(dynamicInfo.ScratchDataSizeInBytes, dynamicInfo.UpdateScratchDataSizeInBytes),
               D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch");
  // Handed over before the build is recorded, because recordDynamicTlasBuild takes structure,
  // scratch and inputs from accelerationScenes.
  accelerationScenes.takeDynamicTopLevel(std::move(dynamicTlas), std::move(dynamicTlasScratch),
                                         std::move(dynamicDescBuffer), dynamicInputs);
  resetCommandList();
  recordDynamicTlasBuild(false);
  submitAndWait();
  renderer_acceleration::timingLine(sceneInstances.buildTimingMark(), "top");
}

// Divides the instances anew: those in dynamicList, which must be sorted, leave the static
// structure, and their descriptors come from the caller. With 10 instances and a list of {2, 5},
// the static one gets 8. Everything is built in new buffers, and the old structures are replaced
// only once the GPU has finished.
void Renderer::rebuildTopLevel(const std::vector<std::uint32_t>& dynamicList,
                               const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& dynamicDescriptors,
                               std::uint64_t* staticCount) {
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& instanceDescs = sceneInstances.descs();
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> staticList;
  // The minimum keeps the unsigned subtraction from wrapping should the dynamic list be longer
  // than the instance list.
  staticList.reserve(instanceDescs.size() - std::min(dynamicList.size(), instanceDescs.size()));
  for (std::size_t i = 0; i < instanceDescs.size(); ++i) {
    if (!renderer_acceleration::containsSorted(dynamicList, static_cast<std::uint32_t>(i)))
      staticList.push_back(instanceDescs[i]);
  }
  // With every instance dynamic, one entry with mask 0 keeps the static structure non-empty
  // without adding anything a ray can hit.
  if (staticList.empty()) {
    D3D12_RAYTRACING_INSTANCE_DESC reference{};
    const std::uint32_t referenceInstance = sceneInstances.referenceInstance();
    if (referenceInstance < instanceDescs.size()) reference = instanceDescs[referenceInstance];
    reference.InstanceMask = 0;
    staticList.push_back(reference);
  }
  // Both builds read these upload buffers directly, so they have to live until the wait below.
  // Afterwards only the dynamic one is kept, since later updates read descriptors again.
  ComPtr<ID3D12Resource> staticUpload = uploadInstanceDescs(staticList);
  ComPtr<ID3D12Resource> dynamicUpload = uploadInstanceDescs(dynamicDescriptors);
  const renderer_acceleration::Inputs staticIn = renderer_acceleration::topLevelInputs(
      renderer_acceleration::kFastTrace, staticList.size(), staticUpload->GetGPUVirtualAddress());
  const renderer_acceleration::Inputs dynamicIn = renderer_acceleration::topLevelInputs(
      renderer_acceleration::kUpdatable, dynamicDescriptors.size(), dynamicUpload->GetGPUVirtualAddress());
  const renderer_acceleration::PrebuildInfo staticInfo = renderer_acceleration::prebuild(device.Get(), staticIn);
  const renderer_acceleration::PrebuildInfo dynamicInfo = renderer_acceleration::prebuild(device.Get(), dynamicIn);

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
  renderer_acceleration::recordBuild(commandList.Get(), newStatic.Get(), staticIn, staticScratch.Get(), false);
  uavBarrier(newStatic.Get());
  renderer_acceleration::recordBuild(commandList.Get(), newDynamic.Get(), dynamicIn, dynamicScratch.Get(), false);
  uavBarrier(newDynamic.Get());
  deferPendingReleases();
  submitAndWait();

  accelerationScenes.takeRebuiltTopLevels(std::move(newStatic), std::move(newDynamic), std::move(dynamicScratch),
                                          std::move(dynamicUpload), dynamicIn);
  // Includes the mask-0 entry, so the count is 1 even when all instances are dynamic.
  if (staticCount) *staticCount = staticList.size();
}

// Replaces the static structure by one that covers every instance, with descriptor i belonging to
// instance i. That fixed numbering lets recordLiveAccelerationUpdates patch single entries by
// instance index, and the constant count keeps in-place updates legal.
void Renderer::makeStaticUpdatable() {
  const auto start = platform::steadyNow();
  const std::uint32_t count = static_cast<std::uint32_t>(sceneInstances.count());
  ComPtr<ID3D12Resource> staticDescBuffer;
  createBuffer(staticDescBuffer, 64 * std::max<std::uint64_t>(count, 1), D3D12_HEAP_TYPE_UPLOAD,
               D3D12_RESOURCE_STATE_GENERIC_READ, false, "static TLAS instance descs (updatable)");
  void* mapped = nullptr;
  throwIfFailed(staticDescBuffer->Map(0, nullptr, &mapped), "Static descriptor upload");
  auto* out = static_cast<D3D12_RAYTRACING_INSTANCE_DESC*>(mapped);
  // Each thread writes its own range of the mapped buffer, so no lock is needed; 150,000 instances
  // use three threads, this one included.
  renderer_acceleration::inChunks(count, renderer_acceleration::kDescriptorChunk,
                                  [&](std::size_t begin, std::size_t end) {
                                    for (std::size_t i = begin; i < end; ++i)
                                      out[i] = sceneInstances.staticDesc(static_cast<std::uint32_t>(i),
                                                                         accelerationScenes);
                                  });
  staticDescBuffer->Unmap(0, nullptr);

  resetCommandList();
  const renderer_acceleration::Inputs staticInputs = renderer_acceleration::topLevelInputs(
      renderer_acceleration::kUpdatable, count, staticDescBuffer->GetGPUVirtualAddress());
  const renderer_acceleration::PrebuildInfo info = renderer_acceleration::prebuild(device.Get(), staticInputs);
  // Queried only for the log line, to show what the update flag costs in memory; nothing is built
  // from it.
  const renderer_acceleration::PrebuildInfo withoutUpdate = renderer_acceleration::prebuild(
      device.Get(), renderer_acceleration::topLevelInputs(renderer_acceleration::kFastTrace, count,
                                                          staticDescBuffer->GetGPUVirtualAddress()));
  ComPtr<ID3D12Resource> updatable, buildScratch, staticUpdateScratch;
  createBuffer(updatable, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "static TLAS (updatable)");
  createBuffer(buildScratch, info.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS build scratch (updatable)");
  // The driver may report a very small size or zero; the floor keeps the request for the buffer
  // from being empty.
  const std::uint64_t updateScratch = std::max<std::uint64_t>(info.UpdateScratchDataSizeInBytes, 256);
  createBuffer(staticUpdateScratch, updateScratch, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               true, "static TLAS update scratch");
  renderer_acceleration::recordBuild(commandList.Get(), updatable.Get(), staticInputs, buildScratch.Get(), false);
  uavBarrier(updatable.Get());
  submitAndWait();
  releaseComVector(uploadStaging);
  // Only the update scratch is kept. A later full rebuild of the static structure creates its own
  // temporary scratch.
  buildScratch.Reset();
  accelerationScenes.becomeUpdatable(count, std::move(updatable), std::move(staticDescBuffer),
                                     std::move(staticUpdateScratch), staticInputs);

  // Comes after becomeUpdatable because it asks staticUpdatable() to decide on hidden instances,
  // and before the build because it can replace the buffers and inputs the build reads. A full
  // build follows, as the number of descriptors may differ from the last one.
  writeDynamicDescriptors();
  resetCommandList();
  recordDynamicTlasBuild(false);
  submitAndWait();
  accelerationScenes.dynamicBuilt();

  platform::writeLogLine("LIVE STATIC TLAS updatable instances=" + platform::formatUInt(count) +
                         " bytes=" + platform::formatUInt(info.ResultDataMaxSizeInBytes) +
                         " bytes_without_update=" + platform::formatUInt(withoutUpdate.ResultDataMaxSizeInBytes) +
                         " update_scratch=" + platform::formatUInt(info.UpdateScratchDataSizeInBytes) +
                         " descriptors_in_system_memory=" + platform::formatUInt(std::uint64_t{count} * 64) +
                         " ms=" + platform::formatUInt(renderer_acceleration::wholeMs(start)));
}

// Brings the upload buffer in line with the dynamic descriptors, growing the buffers first if
// needed, and sets the inputs for the next build. It records no GPU work. The buffer is
// overwritten in place, so no build still running may be reading it.
void Renderer::writeDynamicDescriptors() {
  AccelerationScenes& scenes = accelerationScenes;
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& dynamicDescs = scenes.dynamicDescs();
  const std::vector<std::uint32_t>& dynamicInstances = scenes.dynamicInstances();
  const std::size_t count = dynamicDescs.size();
  const std::uint32_t capacity = scenes.dynamicCapacity();
  if (capacity < count) {
    // Capacity starts at 4,096 and doubles, so growing stays rare. From a capacity of 1, 5,000
    // descriptors give 8,192; from 8,192, 20,000 give 32,768. The starting value also keeps the
    // doubling from sticking at zero.
    std::uint64_t k = capacity <= renderer_acceleration::kFirstDynamicCapacity
                          ? renderer_acceleration::kFirstDynamicCapacity
                          : capacity;
    while (k < count) k *= 2;
    // Sized for the full capacity, so later builds with fewer instances fit the same buffers. No
    // descriptors exist yet, and the sizes do not depend on their address.
    const renderer_acceleration::Inputs sizing =
        renderer_acceleration::topLevelInputs(renderer_acceleration::kUpdatable, k, 0);
    const renderer_acceleration::PrebuildInfo info = renderer_acceleration::prebuild(device.Get(), sizing);
    ComPtr<ID3D12Resource> descriptors, tlas, scratch;
    createBuffer(descriptors, 64 * k, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "dynamic TLAS instance descs (live)");
    createBuffer(tlas, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS (live)");
    createBuffer(scratch, std::max(info.ScratchDataSizeInBytes, info.UpdateScratchDataSizeInBytes),
                 D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch (live)");
    // The new structure has no contents yet, so a full build has to come before any update of it.
    scenes.growDynamic(static_cast<std::uint32_t>(k), std::move(tlas), std::move(scratch), std::move(descriptors));
  }
  // Fetched only now, because growing may have put another buffer in place.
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
      // Changes only the mapped copy. The descriptors in accelerationScenes keep their addresses,
      // so an instance shown again gets its bottom level back with the next write.
      out[p].AccelerationStructure = 0;
      const std::uint64_t index = p < dynamicInstances.size() ? dynamicInstances[p] : p;
      // Adding 1 makes instance 0 count: a hidden set of just instance 0 hashes to 1, while an
      // empty set stays at 0. The multiplication makes the order matter, and unsigned overflow
      // simply wraps.
      hash = hash * 1099511628211ull + (index + 1);
    }
    scenes.noteHiddenDynamicSet(hash);
  }
  const D3D12_RANGE written{0, 64 * count};
  buffer->Unmap(0, &written);
  // The inputs carry the actual count, not the capacity, so builds do not read the unused tail of
  // the buffer.
  scenes.dynamicWritten(
      renderer_acceleration::topLevelInputs(renderer_acceleration::kUpdatable, count, buffer->GetGPUVirtualAddress()));
}

// Only marks the instance; its descriptor is rewritten when recordLiveAccelerationUpdates takes
// the next static patch.
void Renderer::markStaticInstanceDirty(std::uint32_t index) { accelerationScenes.markStaticDirty(index); }

// Adds the pending structure work to the command list that is already open; it neither resets nor
// submits it. Residency is settled first, since a build needs the bottom levels it refers to in
// memory, then come the static patch and the dynamic structure.
void Renderer::recordLiveAccelerationUpdates() {
  AccelerationScenes& scenes = accelerationScenes;
  bool residencyDone = false;
  // The flag keeps this to one residency pass per call: if it runs here, the static rebuild below
  // does not repeat it.
  if (scenes.evictedCount() != 0 && (scenes.dynamicDirty() || scenes.hiddenRebuildPending())) {
    updateBlasResidency(false);
    residencyDone = true;
  }
  const AccelerationScenes::StaticPatch patch = scenes.takeStaticPatch(renderer_acceleration::kPatchAllAbove);
  if (patch.due) {
    if (patch.rebuild && !residencyDone) updateBlasResidency(false);
    const std::uint32_t staticCount = scenes.staticInstanceCount();
    // With 200,000 instances, a patch marked as all rewrites every descriptor, while 500 dirty
    // ones cost 500 writes.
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
    // An update cannot turn an instance without a bottom level into an active one or the reverse;
    // such a change takes a full build. It can reuse the same destination buffer, as flags and
    // count are unchanged.
    if (patch.rebuild) {
      const renderer_acceleration::PrebuildInfo info =
          renderer_acceleration::prebuild(device.Get(), scenes.staticInputs());
      ComPtr<ID3D12Resource> scratch;
      createBuffer(scratch, std::max<std::uint64_t>(info.ScratchDataSizeInBytes, 256), D3D12_HEAP_TYPE_DEFAULT,
                   D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS rebuild scratch (hidden instances)");
      renderer_acceleration::recordBuild(commandList.Get(), staticTlas, scenes.staticInputs(), scratch.Get(), false);
      // The list is submitted after this method returns, so the reference is parked here to keep
      // the scratch alive past the end of this block.
      deferredReleases.push_back(ComPtr<IUnknown>(scratch.Get()));
    } else {
      // An ordinary patch updates in place with the small scratch kept since makeStaticUpdatable,
      // and so creates no buffers.
      renderer_acceleration::recordBuild(commandList.Get(), staticTlas, scenes.staticInputs(),
                                         scenes.staticUpdateScratch(), true);
    }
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

// Bit 1 (value 2) asks for the emitters and bit 0 (value 1) for the shadow glass, and each counts
// only if the scene uses it. If neither applies, nothing is logged and the history stays, even
// with restart set.
void Renderer::refreshLiveDependents(std::uint8_t flags, bool restart) {
  const bool emitters = (flags & 2) != 0 && emitterSamplingEnabled();
  const bool glass = (flags & 1) != 0 && !shadowScenes.shadowGlassInstances().empty();
  if (!emitters && !glass) return;
  const auto start = platform::steadyNow();
  std::uint64_t triangles = 0;
  if (emitters) {
    uploadEmitterHeader();
    // The buffer's first record is the header, so 101 records mean 100 triangles. The local flag
    // hides the member of the same name, hence the explicit this.
    triangles = this->emitters.buffer()->GetDesc().Width / sizeof(EmitterRecord) - 1;
  }
  if (glass) rebuildShadowGlassScene();
  // Reached only when something was refreshed: samples accumulated under the old lights or glass
  // no longer match, but the caller decides whether to discard them.
  if (restart) accumulation_.dropHistory();
  platform::writeLogLine(std::string("LIVE DEPENDENTS emitters=") + (emitters ? "1" : "0") +
                         " triangles=" + platform::formatUInt(triangles) + " glass=" + (glass ? "1" : "0") +
                         " ms=" + platform::formatUInt(renderer_acceleration::wholeMs(start)));
}

