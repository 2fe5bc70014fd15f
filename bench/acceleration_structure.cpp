// Acceleration structures of the CPU device against the ray-tracing library used directly:
// - the bottom-level build of one mesh of about a million triangles (record, execute, wait), against
//   the library's own build of the same triangles at the same quality; goal: 0.9 of its speed or more;
// - random rays through the device's ray-query core (closest hit, in batches as a kernel's thread
//   group traces them) against direct library calls on the same two-level scene and thread, and
//   through a dispatched kernel's ray query against direct calls over the same groups and threads;
//   goal: 0.9 of the direct throughput or more.
// - rays through two top levels at once (a static scene and a moving instance) as the device
//   combines them, against the two traced apart and against the static one alone.

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "paired_timing.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/ray_query.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/d3d12/ray_tracing.h"
#include "platform/d3d12/thread_pool.h"

namespace {

namespace cd = platform::cpu_device;
using bench::elapsedMs;
using bench::medianOf;

// A wavy height field of side n quads: 2 n^2 triangles.
struct Mesh {
  // Packed as x, y, z with no padding, 12 bytes a vertex, which is the stride both the device's
  // geometry description and the library's buffers are given.
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
  explicit Mesh(std::uint32_t n) {
    // Both loops run up to and including n, because n quads a side need n + 1 vertices a side: n =
    // 708 gives 709 x 709 = 502,681 vertices. Vertex (x, z) lands at index z * (n + 1) + x, which
    // the index loop relies on.
    for (std::uint32_t z = 0; z <= n; ++z) {
      for (std::uint32_t x = 0; x <= n; ++x) {
        const float fx = static_cast<float>(x) / n, fz = static_cast<float>(z) / n;
        // The field fills the unit square in x and z and stays within 0.05 of y = 0, so rays that
        // start at y = 0.5 begin well above it.
        vertices.insert(vertices.end(), {fx, 0.05f * std::sin(40 * fx) * std::cos(37 * fz), fz});
      }
    }
    for (std::uint32_t z = 0; z < n; ++z) {
      for (std::uint32_t x = 0; x < n; ++x) {
        // The quad's corners: a and b on row z, c and d on the next row. For n = 708 the first
        // quad has a = 0, b = 1, c = 709, d = 710 and gives the triangles (0, 1, 710) and (0, 710,
        // 709), which share the diagonal a-d.
        const std::uint32_t a = z * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
        indices.insert(indices.end(), {a, b, d, a, d, c});
      }
    }
  }
  std::uint32_t vertexCount() const { return static_cast<std::uint32_t>(vertices.size() / 3); }
  std::uint32_t triangleCount() const { return static_cast<std::uint32_t>(indices.size() / 3); }
};

// Made at the first call and kept until the program ends, so the device and the library build from
// the very same arrays. The benchmarks reach that first call in their set-up, before any timed
// loop.
const Mesh& millionTriangles() {
  static const Mesh mesh(708);  // 1,002,528 triangles
  return mesh;
}

std::vector<cd::TraceRay> randomRays(std::size_t n) {
  // The fixed seed makes each call return the same rays, so benchmarks that call this separately
  // still trace equal work.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<cd::TraceRay> rays(n);
  for (auto& r : rays) {
    const float x = u(rng), z = u(rng);
    // c is the downward part of the direction and s the sideways part, chosen so that the
    // direction has length 1. Keeping c at 0.1 or more bounds the sideways travel down to y = 0 at
    // 0.5 * s / c: about 0.375 for c = 0.8, but nearly 5 for c = 0.1, so flat rays can leave the
    // unit square and miss.
    const float theta = 2.0f * 3.14159265f * u(rng), c = 0.1f + 0.9f * u(rng), s = std::sqrt(1 - c * c);
    r = {{x, 0.5f, z}, 0.0f, {s * std::cos(theta), -c, s * std::sin(theta)}, 1e30f};
  }
  return rays;
}

// --- The CPU device ------------------------------------------------------------------------------------

struct Device {
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12Device5> device5;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList4> list;
  ComPtr<ID3D12Fence> fence;
  // The last fence value signalled. Each submission raises it by one and waits for it, so whoever
  // submits on this queue with this fence must go on from here.
  UINT64 value = 0;
  ComPtr<ID3D12Resource> vertices, indices, descs, blas, blasScratch, tlas, tlasScratch;
  // Filled once by the constructor. Bottom-level builds point at it, and TwoTopLevels copies it as
  // a template for its own meshes.
  D3D12_RAYTRACING_GEOMETRY_DESC geometry{};

  Device() {
    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf()));
    device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf()));
    D3D12_COMMAND_QUEUE_DESC qd{};
    device->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.GetAddressOf()));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf()));
    // The list is created through the base interface and then asked for the newer one, which
    // declares BuildRaytracingAccelerationStructure.
    ComPtr<ID3D12GraphicsCommandList> l;
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(l.GetAddressOf()));
    l->QueryInterface(IID_PPV_ARGS(list.GetAddressOf()));
    // A new command list is already recording, and Reset needs a closed one. Closing it here lets
    // the first build start with Reset just like the later ones.
    list->Close();
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf()));
    const Mesh& m = millionTriangles();
    vertices = upload(m.vertices.data(), m.vertices.size() * 4);
    indices = upload(m.indices.data(), m.indices.size() * 4);
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    geometry.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
    geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
    geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    geometry.Triangles.IndexCount = static_cast<UINT>(m.indices.size());
    geometry.Triangles.VertexCount = m.vertexCount();
    geometry.Triangles.IndexBuffer = indices->GetGPUVirtualAddress();
    geometry.Triangles.VertexBuffer = {vertices->GetGPUVirtualAddress(), 12};
    D3D12_RAYTRACING_INSTANCE_DESC d{};
    // The description is zeroed, so setting the three diagonal entries gives an identity transform
    // of three rows by four columns.
    d.Transform[0][0] = d.Transform[1][1] = d.Transform[2][2] = 1.0f;
    // A ray's mask is combined with this one by a bitwise and; left at zero, the instance would be
    // skipped by every ray.
    d.InstanceMask = 0xff;
    // The instance's acceleration structure address is still zero here, since the bottom level
    // does not exist yet; buildTop fills it in.
    descs = upload(&d, 64);
  }

  ComPtr<ID3D12Resource> buffer(UINT64 size, D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(type);
    const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(size);
    ComPtr<ID3D12Resource> r;
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(r.GetAddressOf()));
    return r;
  }
  // Copies the data into a new buffer in memory the processor can write, so the caller's array
  // need not outlive the call.
  ComPtr<ID3D12Resource> upload(const void* data, std::size_t bytes) {
    auto r = buffer(bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* p = nullptr;
    r->Map(0, nullptr, &p);
    std::memcpy(p, data, bytes);
    r->Unmap(0, nullptr);
    return r;
  }

  // Records one build, submits it and waits until it is done, so on return the structure can be
  // used and the inputs may go. The same path serves bottom and top levels.
  void build(ComPtr<ID3D12Resource>& result, ComPtr<ID3D12Resource>& scratch,
             const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in) {
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info{};
    device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &info);
    // Memory is allocated at the first build into a result and reused afterwards, so repeated
    // timed builds do not include it. The sizes are not checked again: a later build into the same
    // buffers must need no more room than the first.
    if (!result) {
      result = buffer(info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                      D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
      scratch = buffer(info.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    }
    // An allocator may be reset once the work recorded from it has finished, which the wait at the
    // end of each submission ensures.
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC d{};
    d.DestAccelerationStructureData = result->GetGPUVirtualAddress();
    d.Inputs = in;
    d.ScratchAccelerationStructureData = scratch->GetGPUVirtualAddress();
    list->BuildRaytracingAccelerationStructure(&d, 0, nullptr);
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), ++value);
    // With a null event this call itself blocks until the fence reaches the value, so a time taken
    // around build covers the whole build and not just its submission.
    fence->SetEventOnCompletion(value, nullptr);
  }
  // Rebuilds from scratch into the same blas on each call after the first; no update flag is set,
  // so the earlier contents are not refitted.
  void buildBottom() {
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
    in.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    in.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
    in.NumDescs = 1;
    in.pGeometryDescs = &geometry;
    build(blas, blasScratch, in);
  }
  // Needs buildBottom to have run, because the bottom level's address goes into the instance
  // description. The description is read back from its upload buffer, patched and written again,
  // which keeps the transform and mask set by the constructor.
  void buildTop() {
    D3D12_RAYTRACING_INSTANCE_DESC d{};
    void* p = nullptr;
    descs->Map(0, nullptr, &p);
    std::memcpy(&d, p, 64);
    d.AccelerationStructure = blas->GetGPUVirtualAddress();
    std::memcpy(p, &d, 64);
    descs->Unmap(0, nullptr);
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
    in.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
    in.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
    // For a top level this counts instances, not geometries.
    in.NumDescs = 1;
    in.InstanceDescs = descs->GetGPUVirtualAddress();
    build(tlas, tlasScratch, in);
  }
};

// --- The library alone -----------------------------------------------------------------------------

struct Direct {
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene mesh = nullptr;
  RTCScene top = nullptr;
  // Scenes go before the device that made them. Either may be null, as some benchmarks build the
  // mesh without a top level.
  ~Direct() {
    if (top) rtcReleaseScene(top);
    if (mesh) rtcReleaseScene(mesh);
    rtcReleaseDevice(device);
  }
  // Starts from nothing each time: the old scene is released, and new buffers are allocated,
  // filled and built. The timed library builds therefore include the copy of vertices and indices
  // as well as the build itself.
  void buildMesh() {
    if (mesh) rtcReleaseScene(mesh);
    const Mesh& m = millionTriangles();
    mesh = rtcNewScene(device);
    rtcSetSceneBuildQuality(mesh, RTC_BUILD_QUALITY_MEDIUM);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // The library allocates these two buffers and owns them through the geometry; the returned
    // pointers are there to be filled before the commit.
    void* v = rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, m.vertexCount());
    void* i = rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, m.triangleCount());
    std::memcpy(v, m.vertices.data(), m.vertices.size() * 4);
    std::memcpy(i, m.indices.data(), m.indices.size() * 4);
    rtcCommitGeometry(g);
    rtcAttachGeometry(mesh, g);
    // Attaching gave the scene its own reference, so dropping this one leaves the geometry alive
    // as long as the scene.
    rtcReleaseGeometry(g);
    // The hierarchy is built here; the calls before it describe the input.
    rtcCommitScene(mesh);
  }
  // Call after buildMesh: the instance refers to the mesh scene, which must be committed before
  // this one is.
  void buildTop() {
    top = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, mesh);
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, identity);
    rtcCommitGeometry(g);
    rtcAttachGeometry(top, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(top);
  }
};

// Both sides build once before timing, so neither pays for the library's start-up or the first touch
// of its memory inside the timed builds.
void BM_DeviceBottomLevelBuild(benchmark::State& state) {
  Device d;
  d.buildBottom();
  for (auto _ : state) d.buildBottom();
  // Items are triangles, so the reported rate is triangles built per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * millionTriangles().triangleCount());
}

void BM_LibraryBottomLevelBuild(benchmark::State& state) {
  Direct d;
  d.buildMesh();
  for (auto _ : state) d.buildMesh();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * millionTriangles().triangleCount());
}

// The two builds one after the other, in alternating order, so both meet the same machine load; the
// counters give the median of each side's times and the median of the per-pair speed ratio (library
// time over device time: 1 means as fast as the library, the goal is 0.9 or more).
void BM_BottomLevelBuildPaired(benchmark::State& state) {
  Device device;
  Direct library;
  device.buildBottom();
  library.buildMesh();
  std::vector<double> deviceMs, libraryMs, ratios;
  // Flipped after each pair. With the 20 iterations registered below, each side goes first ten
  // times.
  bool deviceFirst = true;
  for (auto _ : state) {
    double d = 0, l = 0;
    if (deviceFirst) {
      d = elapsedMs([&] { device.buildBottom(); });
      l = elapsedMs([&] { library.buildMesh(); });
    } else {
      l = elapsedMs([&] { library.buildMesh(); });
      d = elapsedMs([&] { device.buildBottom(); });
    }
    deviceFirst = !deviceFirst;
    deviceMs.push_back(d);
    libraryMs.push_back(l);
    // Taken per pair, so a slow moment that hits both builds largely cancels out. A library time
    // of 90 ms against 100 ms for the device gives 0.9.
    ratios.push_back(l / d);
  }
  state.counters["device_ms"] = medianOf(deviceMs);
  state.counters["library_ms"] = medianOf(libraryMs);
  state.counters["ratio"] = medianOf(ratios);
}

// 65,536 rays make 1,024 full groups. The batch loops read a whole group at each step, so this
// must stay a multiple of kGroup.
constexpr std::size_t kRays = 1 << 16;
constexpr std::size_t kGroup = 64;  // rays a thread group traces together

void BM_DeviceRayQueryClosest(benchmark::State& state) {
  Device d;
  d.buildBottom();
  d.buildTop();
  // The built top level is looked up by its GPU address, so the loop below can call the tracing
  // core directly, with no command list or dispatch in the measured time.
  auto top = cd::accelerationStructureAt(d.device.Get(), d.tlas->GetGPUVirtualAddress());
  const std::vector<cd::TraceRay> rays = randomRays(kRays);
  std::vector<cd::TraceHit> hits(kGroup);
  const cd::TraceOptions options;
  std::uint64_t hitCount = 0;
  for (auto _ : state) {
    for (std::size_t base = 0; base < kRays; base += kGroup) {
      cd::traceClosest(*top, options, rays.data() + base, hits.data(), kGroup);
      // The hits are counted before the next group overwrites them, and the count also gives the
      // traced results a use.
      for (const auto& h : hits) hitCount += h.hit();
    }
  }
  benchmark::DoNotOptimize(hitCount);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRays));
}

void BM_LibraryIntersect1(benchmark::State& state) {
  Direct d;
  d.buildMesh();
  d.buildTop();
  const std::vector<cd::TraceRay> rays = randomRays(kRays);
  std::uint64_t hitCount = 0;
  for (auto _ : state) {
    for (const cd::TraceRay& r : rays) {
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      RTCRayHit rh;
      // The fields are origin, near distance, direction, time (0), far distance, mask, id and
      // flags. The mask 0xff matches the instance mask on the device side.
      rh.ray = {r.origin[0], r.origin[1], r.origin[2], r.tMin, r.direction[0], r.direction[1], r.direction[2], 0.0f,
                r.tMax, 0xffu, 0, 0};
      // The library writes the geometry id when it finds a hit and leaves it alone on a miss, so
      // it has to be invalid beforehand for the test after the call to work.
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(d.top, &ctx, &rh);
      hitCount += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
  }
  benchmark::DoNotOptimize(hitCount);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRays));
}

void BM_LibraryIntersectStream(benchmark::State& state) {
  Direct d;
  d.buildMesh();
  d.buildTop();
  const std::vector<cd::TraceRay> rays = randomRays(kRays);
  std::uint64_t hitCount = 0;
  alignas(64) RTCRayHit stream[kGroup];
  for (auto _ : state) {
    for (std::size_t base = 0; base < kRays; base += kGroup) {
      for (std::size_t i = 0; i < kGroup; ++i) {
        const cd::TraceRay& r = rays[base + i];
        // Filled again for each group, because tracing overwrites the far distance and the hit
        // fields of rays that hit. This conversion is part of the measured time, as it is in the
        // single-ray benchmark.
        stream[i].ray = {r.origin[0], r.origin[1], r.origin[2], r.tMin, r.direction[0], r.direction[1], r.direction[2],
                         0.0f, r.tMax, 0xffu, 0, 0};
        stream[i].hit.geomID = RTC_INVALID_GEOMETRY_ID;
        stream[i].hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      }
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      // One context serves the whole stream, and the last argument is the byte distance from one
      // ray to the next.
      rtcIntersect1M(d.top, &ctx, stream, kGroup, sizeof(RTCRayHit));
      for (const auto& s : stream) hitCount += s.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
  }
  benchmark::DoNotOptimize(hitCount);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRays));
}

// --- Two top levels -----------------------------------------------------------------------------------
// The static scene and the moving instances as a frame of the player has them: a sphere of 160,000
// triangles (a top level for fast tracing, which places its triangles) resting on a floor of 20 by 20
// (the moving instance, in a top level that may be updated). Random rays from around the sphere in
// all directions are traced through both at once (the device's combined pair), as the ray query
// traced them apart before (the second one only over what the first leaves, with its bounds test
// first), and through the sphere's top level alone: closest hits and occlusion, in groups of 64 on
// one thread, the three in turns whose order rotates. Counters: each side's median time, the
// medians of apart time over pair time and of pair time over the sphere's alone.

struct TwoTopLevels {
  // Supplies the queue, the upload and build helpers and the geometry template. Its own
  // million-triangle mesh is uploaded too but gets no acceleration structure here.
  Device d;
  ComPtr<ID3D12Resource> sphereVertices, sphereIndices, sphere, sphereScratch, sphereDescs, scene, sceneScratch;
  ComPtr<ID3D12Resource> floorVertices, floorIndices, floor, floorScratch, movingDescs, moving, movingScratch;
  std::shared_ptr<const cd::AccelerationStructure> first, second;
  std::shared_ptr<const cd::TracePair> pair;
  std::vector<cd::TraceRay> rays;

  // A bottom level of the triangles and a top level of one untransformed instance of it.
  void buildPair(const std::vector<float>& v, const std::vector<std::uint32_t>& idx, ComPtr<ID3D12Resource>& vb,
                 ComPtr<ID3D12Resource>& ib, ComPtr<ID3D12Resource>& bottom, ComPtr<ID3D12Resource>& bottomScratch,
                 ComPtr<ID3D12Resource>& descs, ComPtr<ID3D12Resource>& top, ComPtr<ID3D12Resource>& topScratch,
                 D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS topFlags) {
    vb = d.upload(v.data(), v.size() * 4);
    ib = d.upload(idx.data(), idx.size() * 4);
    // The copy keeps the type, the opaque flag and both formats; the counts and addresses are
    // replaced for this mesh.
    D3D12_RAYTRACING_GEOMETRY_DESC g = d.geometry;
    g.Triangles.IndexCount = static_cast<UINT>(idx.size());
    g.Triangles.VertexCount = static_cast<UINT>(v.size() / 3);
    g.Triangles.IndexBuffer = ib->GetGPUVirtualAddress();
    g.Triangles.VertexBuffer = {vb->GetGPUVirtualAddress(), 12};
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
    in.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    in.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
    in.NumDescs = 1;
    in.pGeometryDescs = &g;
    // This returns after the build has finished, so the local g that the inputs point at may be
    // reused or dropped, and the bottom level is ready when the top level below refers to it.
    d.build(bottom, bottomScratch, in);
    D3D12_RAYTRACING_INSTANCE_DESC desc{};
    desc.Transform[0][0] = desc.Transform[1][1] = desc.Transform[2][2] = 1.0f;
    desc.InstanceMask = 0xff;
    desc.AccelerationStructure = bottom->GetGPUVirtualAddress();
    descs = d.upload(&desc, 64);
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS t{};
    t.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
    t.Flags = topFlags;
    t.NumDescs = 1;
    t.InstanceDescs = descs->GetGPUVirtualAddress();
    d.build(top, topScratch, t);
  }

  TwoTopLevels() {
    // 200 rings of 400 quads give 2 x 200 x 400 = 160,000 triangles over 201 x 401 = 80,601
    // vertices. In the rings at the poles, one triangle of each quad has practically no area.
    constexpr std::uint32_t kRings = 200, kSegments = 400;
    std::vector<float> v;
    std::vector<std::uint32_t> idx;
    for (std::uint32_t r = 0; r <= kRings; ++r) {
      const float polar = 3.14159265f * static_cast<float>(r) / kRings;
      // The last column repeats the position of the first, a full turn later, so the index loop
      // can use k + 1 without wrapping round.
      for (std::uint32_t k = 0; k <= kSegments; ++k) {
        const float azimuth = 6.2831853f * static_cast<float>(k) / kSegments;
        // A sphere of radius 1 around (0, 1, 0): y runs from 2 at the first ring down to 0 at the
        // last, where it touches the floor.
        v.insert(v.end(), {std::sin(polar) * std::cos(azimuth), 1.0f + std::cos(polar), std::sin(polar) * std::sin(azimuth)});
      }
    }
    for (std::uint32_t r = 0; r < kRings; ++r) {
      for (std::uint32_t k = 0; k < kSegments; ++k) {
        // For r = 0 and k = 0 the corners are a = 0, b = 1, c = 401, e = 402, giving the triangles
        // (0, 401, 1) and (1, 401, 402).
        const std::uint32_t a = r * (kSegments + 1) + k, b = a + 1, c = a + kSegments + 1, e = c + 1;
        idx.insert(idx.end(), {a, c, b, b, c, e});
      }
    }
    buildPair(v, idx, sphereVertices, sphereIndices, sphere, sphereScratch, sphereDescs, scene, sceneScratch,
              D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE);
    buildPair({-10, 0, -10, 10, 0, -10, 10, 0, 10, -10, 0, 10}, {0, 1, 2, 0, 2, 3}, floorVertices, floorIndices, floor,
              floorScratch, movingDescs, moving, movingScratch,
              D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE |
                  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE);
    first = cd::accelerationStructureAt(d.device.Get(), scene->GetGPUVirtualAddress());
    second = cd::accelerationStructureAt(d.device.Get(), moving->GetGPUVirtualAddress());
    // Asks at most twice and stops at the first pair returned. If a structure is not found or both
    // asks give nothing, pair stays empty, and the benchmark checks for that before using it.
    for (int ask = 0; ask < 2 && first && second && !pair; ++ask) pair = cd::pairOf(*first, *second);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    rays.resize(kRays);
    for (auto& r : rays) {
      // An even spread of c over -1 to 1 with an even spread of theta gives directions spread
      // evenly over the whole sphere.
      const float c = 2 * u(rng) - 1, s = std::sqrt(1 - c * c), theta = 6.2831853f * u(rng);
      // Origins lie within 3 of the axis in x and z and from 0.001 to about 2.5 in height, so none
      // starts on the floor itself, while some can start inside the sphere.
      r = {{6 * u(rng) - 3, 0.001f + 2.5f * u(rng), 6 * u(rng) - 3}, 0.0f, {s * std::cos(theta), c, s * std::sin(theta)}, 1e30f};
    }
  }

  // Returns the number of closest hits plus the number of blocked rays, the same sum that through
  // returns, so the two ways of tracing can be checked against each other.
  std::uint64_t apart() const {
    std::uint64_t n = 0;
    cd::TraceOptions o, bounded;
    bounded.boundsTest = true;
    cd::TraceHit hits[kGroup], found[kGroup];
    cd::TraceRay shortened[kGroup];
    std::uint8_t blocked[kGroup], open[kGroup];
    for (std::size_t base = 0; base < kRays; base += kGroup) {
      const cd::TraceRay* r = rays.data() + base;
      cd::traceClosest(*first, o, r, hits, kGroup);
      for (std::size_t i = 0; i < kGroup; ++i) {
        shortened[i] = r[i];
        // A hit in the first structure caps the search in the second: after a hit at 2.5, only
        // something nearer than that is of interest.
        if (hits[i].hit()) shortened[i].tMax = std::min(shortened[i].tMax, hits[i].t);
      }
      cd::traceClosest(*second, bounded, shortened, found, kGroup);
      for (std::size_t i = 0; i < kGroup; ++i) {
        // The second structure's hit replaces the first's only when it is strictly nearer; at
        // equal distance the first one stays.
        if (found[i].hit() && (!hits[i].hit() || found[i].t < hits[i].t)) hits[i] = found[i];
        n += hits[i].hit();
      }
      cd::traceOccluded(*first, o, r, blocked, kGroup);
      for (std::size_t i = 0; i < kGroup; ++i) {
        // Copied afresh from the original rays, because the closest-hit pass above may have cut
        // tMax.
        shortened[i] = r[i];
        // A far distance below the near one leaves an empty interval, so a ray that is already
        // blocked finds nothing in the second structure while the group keeps its 64 entries.
        if (blocked[i]) shortened[i].tMax = -1.0f, shortened[i].tMin = 0.0f;
      }
      cd::traceOccluded(*second, bounded, shortened, open, kGroup);
      // The two flags are merged rather than added, so a ray counts once whichever structure
      // blocks it.
      for (std::size_t i = 0; i < kGroup; ++i) n += blocked[i] | open[i];
    }
    return n;
  }
  // Through one structure: the sphere's top level alone, or the pair.
  template <typename Structure>
  std::uint64_t through(const Structure& structure) const {
    // Adds up to two per ray, one for a closest hit and one for being blocked, over the full
    // unshortened rays in both calls.
    std::uint64_t n = 0;
    const cd::TraceOptions o;
    cd::TraceHit hits[kGroup];
    std::uint8_t blocked[kGroup];
    for (std::size_t base = 0; base < kRays; base += kGroup) {
      cd::traceClosest(structure, o, rays.data() + base, hits, kGroup);
      cd::traceOccluded(structure, o, rays.data() + base, blocked, kGroup);
      for (std::size_t i = 0; i < kGroup; ++i) n += hits[i].hit() + blocked[i];
    }
    return n;
  }
};

void BM_TwoTopLevelsPaired(benchmark::State& state) {
  TwoTopLevels scene;
  // Checked before the loop, since the timed code dereferences the pair.
  if (!scene.pair) {
    state.SkipWithError("the device did not combine the two top levels");
    return;
  }
  std::uint64_t apartCount = 0, pairCount = 0, firstCount = 0;
  std::vector<double> pairMs, apartMs, firstMs, apartOverPair, pairOverFirst;
  std::uint32_t round = 0;
  for (auto _ : state) {
    double times[3] = {0, 0, 0};
    for (std::uint32_t k = 0; k < 3; ++k) {
      // The starting side moves on by one each round: round 0 runs 0, 1, 2 and round 1 runs 1, 2,
      // 0. Over the 30 registered iterations each side goes first ten times.
      const std::uint32_t side = (round + k) % 3;
      times[side] = elapsedMs([&] {
        if (side == 0) pairCount += scene.through(*scene.pair);
        if (side == 1) apartCount += scene.apart();
        if (side == 2) firstCount += scene.through(*scene.first);
      });
    }
    ++round;
    pairMs.push_back(times[0]);
    apartMs.push_back(times[1]);
    firstMs.push_back(times[2]);
    apartOverPair.push_back(times[1] / times[0]);
    // A ratio of times, so it shows what the second structure costs: 1.2 means the pair takes a
    // fifth longer than the sphere alone.
    pairOverFirst.push_back(times[0] / times[2]);
  }
  // Each round adds one full run to both totals, so they agree when the two ways find equally many
  // hits. The sphere's own count is left out, as it knows nothing of rays that meet only the
  // floor.
  if (apartCount != pairCount) state.SkipWithError("the two sides found different hits");
  benchmark::DoNotOptimize(firstCount);
  state.counters["pair_ms"] = medianOf(pairMs);
  state.counters["apart_ms"] = medianOf(apartMs);
  state.counters["first_ms"] = medianOf(firstMs);
  state.counters["apart/pair"] = medianOf(apartOverPair);
  state.counters["pair/first"] = medianOf(pairOverFirst);
}

}  // namespace

// Real time is used because builds can run on other threads, whose work the calling thread's
// processor time would not show.
BENCHMARK(BM_DeviceBottomLevelBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibraryBottomLevelBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BottomLevelBuildPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DeviceRayQueryClosest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryIntersect1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryIntersectStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoTopLevelsPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);


// --- Through a kernel --------------------------------------------------------------------------------
// Groups of 64 random rays (from the group's index, the same for both sides) traced by a dispatched
// kernel through its ray query, against the same rays traced by direct library calls over the same
// groups on as many threads.

namespace {

// 2,048 groups of 64 make 131,072 rays a run.
constexpr std::uint32_t kGroups = 2048;

// Advances the caller's state by a fixed step and returns a scrambled copy of it, so successive
// calls on one variable give a repeatable sequence.
std::uint64_t splitMix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
// Keeps the top 24 bits and divides by 2^24. A float holds 24-bit integers exactly, so the largest
// result is 16777215 / 16777216 and 1 is never reached.
float unit(std::uint64_t& s) { return static_cast<float>(splitMix(s) >> 40) / 16777216.0f; }

// The rays depend on the group index alone, with no shared generator, so threads may take the
// groups in any order and both sides still trace the same rays. Heights and directions follow the
// same ranges as randomRays.
void groupRays(std::uint64_t group, cd::TraceRay* rays) {
  std::uint64_t s = group * 0x100000001b3ull + 17;
  for (std::size_t i = 0; i < kGroup; ++i) {
    const float x = unit(s), z = unit(s);
    const float theta = 6.2831853f * unit(s), c = 0.1f + 0.9f * unit(s), sn = std::sqrt(1 - c * c);
    rays[i] = {{x, 0.5f, z}, 0.0f, {sn * std::cos(theta), -c, sn * std::sin(theta)}, 1e30f};
  }
}

void traceGroupKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  const kernels::RayQuery query(ctx, kernels::t(5));
  cd::TraceRay rays[kGroup];
  cd::TraceHit hits[kGroup];
  groupRays(g.x, rays);
  // The whole group is traced in one call, which is the batching this benchmark is meant to
  // measure.
  query.closest(rays, hits);
  std::uint32_t n = 0;
  for (const auto& h : hits) n += h.hit();
  // Each group writes its own element, so groups running at once do not touch each other's
  // results.
  ctx.buffer<std::uint32_t>(kernels::u(1)).store(g.x, n);
}

// The groups traced by the dispatched kernel on the device.
struct KernelTrace {
  Device d;
  ComPtr<ID3D12RootSignature> root;
  ComPtr<ID3D12PipelineState> pipeline;
  ComPtr<ID3D12Resource> out;

  KernelTrace() {
    // Registered first, because the pipeline text below is asked for by this name. The group size
    // of 64 matches kGroup, the number of rays the kernel body traces.
    kernels::registerKernel({"bench-trace-group", traceGroupKernel, {64, 1, 1}, kernels::kBaseOnly});
    d.buildBottom();
    d.buildTop();
    root = gpu::sharedRootSignature(d.device.Get(), 16);
    const std::string text = kernels::kernelFileText("bench-trace-group", {});
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    pd.pRootSignature = root.Get();
    // The description points into text rather than copying it, so text has to live until the
    // pipeline has been created.
    pd.CS = {text.data(), text.size()};
    d.device->CreateComputePipelineState(&pd, IID_PPV_ARGS(pipeline.GetAddressOf()));
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    // One 32-bit count per group, 8,192 bytes. The buffer is created here and not through
    // Device::buffer because it needs the unordered access flag, which that helper does not set.
    const D3D12_RESOURCE_DESC od = d3d12::bufferDesc(kGroups * 4, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    d.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &od, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                      nullptr, IID_PPV_ARGS(out.GetAddressOf()));
  }
  // Records, submits and waits as Device::build does, on the same allocator, list and fence, so a
  // timed run lasts until the last group is done.
  void run() {
    d.allocator->Reset();
    d.list->Reset(d.allocator.Get(), nullptr);
    d.list->SetComputeRootSignature(root.Get());
    d.list->SetPipelineState(pipeline.Get());
    // Parameters 7 and 12 have to be the ones the shared root signature ties to t5 and u1, where
    // the kernel looks for the top level and the output. A change on one side needs the same
    // change on the other.
    d.list->SetComputeRootShaderResourceView(7, d.tlas->GetGPUVirtualAddress());
    d.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
    d.list->Dispatch(kGroups, 1, 1);
    d.list->Close();
    ID3D12CommandList* lists[] = {d.list.Get()};
    d.queue->ExecuteCommandLists(1, lists);
    d.queue->Signal(d.fence.Get(), ++d.value);
    d.fence->SetEventOnCompletion(d.value, nullptr);
  }
};

// The same groups traced by direct library calls on as many threads as the device has.
struct DirectGroups {
  Direct d;
  // Caps the library side at the device's thread count; the thread that calls execute takes one of
  // these places.
  tbb::task_arena arena{static_cast<int>(cd::deviceThreadCount())};
  // Written with parentheses on purpose: braces around kGroups would make a vector of one element
  // holding 2048.
  std::vector<std::uint32_t> out = std::vector<std::uint32_t>(kGroups);

  DirectGroups() {
    d.buildMesh();
    d.buildTop();
  }
  template <bool Stream>
  void run() {
    arena.execute([&] {
      tbb::parallel_for(std::uint32_t{0}, kGroups, [&](std::uint32_t g) {
        cd::TraceRay rays[kGroup];
        // The rays are made inside the timed work, as in the kernel, so both sides pay for it.
        groupRays(g, rays);
        alignas(64) RTCRayHit stream[kGroup];
        for (std::size_t i = 0; i < kGroup; ++i) {
          const cd::TraceRay& r = rays[i];
          stream[i].ray = {r.origin[0], r.origin[1], r.origin[2], r.tMin, r.direction[0], r.direction[1],
                           r.direction[2], 0.0f, r.tMax, 0xffu, 0, 0};
          stream[i].hit.geomID = RTC_INVALID_GEOMETRY_ID;
          stream[i].hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        }
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        // Stream is fixed at compile time. Both ways start from identical records and differ only
        // in how the rays are handed to the library.
        if (Stream) {
          rtcIntersect1M(d.top, &ctx, stream, kGroup, sizeof(RTCRayHit));
        } else {
          // The committed scene is only read here, so the threads can share it, while rays,
          // records and context are local to each group.
          for (auto& s : stream) rtcIntersect1(d.top, &ctx, &s);
        }
        std::uint32_t n = 0;
        for (const auto& s : stream) n += s.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        out[g] = n;
      });
    });
    benchmark::DoNotOptimize(out.data());
  }
};

void BM_KernelRayQueryClosest(benchmark::State& state) {
  KernelTrace k;
  for (auto _ : state) k.run();
  state.counters["threads"] = cd::deviceThreadCount();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kGroups * kGroup);
}

template <bool Stream>
void directGroups(benchmark::State& state) {
  DirectGroups direct;
  // The structures were built by the constructor, so the loop times ray making and tracing alone.
  for (auto _ : state) direct.run<Stream>();
  state.counters["threads"] = cd::deviceThreadCount();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kGroups * kGroup);
}

// The kernel and the direct calls (streams and single rays) in turn, so all meet the same machine
// load; counters: each side's median and the medians of the per-round ratios (direct time over
// kernel time; the goal is 0.9 or more).
void BM_RayQueryPaired(benchmark::State& state) {
  KernelTrace kernel;
  DirectGroups direct;
  std::vector<double> kernelMs, streamMs, singleMs, streamRatio, singleRatio;
  for (auto _ : state) {
    // The order is the same in every round: kernel, stream, single rays. Each run waits for its
    // own work, so one does not overlap the next.
    const double k = elapsedMs([&] { kernel.run(); });
    const double s = elapsedMs([&] { direct.run<true>(); });
    const double one = elapsedMs([&] { direct.run<false>(); });
    kernelMs.push_back(k);
    streamMs.push_back(s);
    singleMs.push_back(one);
    // Direct time over kernel time: 9 ms for the stream against 10 ms for the kernel gives 0.9.
    streamRatio.push_back(s / k);
    singleRatio.push_back(one / k);
  }
  state.counters["threads"] = cd::deviceThreadCount();
  state.counters["kernel_ms"] = medianOf(kernelMs);
  state.counters["stream_ms"] = medianOf(streamMs);
  state.counters["single_ms"] = medianOf(singleMs);
  state.counters["ratio_stream"] = medianOf(streamRatio);
  state.counters["ratio_single"] = medianOf(singleRatio);
}

// Plain functions around the template, so that the results are listed under names of their own.
void BM_LibraryGroupsIntersect1(benchmark::State& state) { directGroups<false>(state); }
void BM_LibraryGroupsStream(benchmark::State& state) { directGroups<true>(state); }

}  // namespace

BENCHMARK(BM_KernelRayQueryClosest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryGroupsIntersect1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryGroupsStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayQueryPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

BENCHMARK_MAIN();
