// Acceleration structures of the CPU device: builds of triangles and instances, what rays then hit
// (instances, primitives, barycentrics, distances, masks, filters), updates, post-build sizes,
// compacting and cloning copies, and the size model.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "compute_support.h"
#include "kernels/ray_query.h"
#include "platform/d3d12/ray_tracing.h"

namespace acceleration_structure_test {

using namespace gpu_test;
namespace cd = platform::cpu_device;

namespace {

constexpr auto kTop = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
constexpr auto kBottom = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
constexpr auto kFastTrace = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
constexpr auto kAllowUpdate = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE;
constexpr auto kAllowCompaction = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION;
constexpr auto kPerformUpdate = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PERFORM_UPDATE;

// A unit square in the plane y = 0 from (0, 0, 0) to (1, 0, 1): triangle 0 has x >= z, triangle 1 x < z.
const std::vector<float> kSquare = {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1};
const std::vector<std::uint32_t> kSquareIndices = {0, 1, 2, 0, 2, 3};

D3D12_RAYTRACING_INSTANCE_DESC instance(float x, float y, float z, UINT id, UINT mask, D3D12_GPU_VIRTUAL_ADDRESS blas,
                                        UINT flags = 0) {
  D3D12_RAYTRACING_INSTANCE_DESC d{};
  d.Transform[0][0] = d.Transform[1][1] = d.Transform[2][2] = 1.0f;
  d.Transform[0][3] = x;
  d.Transform[1][3] = y;
  d.Transform[2][3] = z;
  d.InstanceID = id;
  d.InstanceMask = mask;
  d.Flags = flags;
  d.AccelerationStructure = blas;
  return d;
}

// A ray straight down onto the plane y = 0 from height 10.
cd::TraceRay down(float x, float z) { return {{x, 10.0f, z}, 0.0f, {0.0f, -1.0f, 0.0f}, 100.0f}; }

class AccelerationStructureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::setFaults({});
    cd::resetCounters();
    cd::setAccelerationSizeOverride({});
    ASSERT_EQ(gpu.list->QueryInterface(IID_PPV_ARGS(list4.GetAddressOf())), S_OK);
    ASSERT_EQ(gpu.device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), S_OK);
  }
  void TearDown() override { cd::setAccelerationSizeOverride({}); }

  ComPtr<ID3D12Resource> upload(const void* data, std::size_t bytes) {
    auto r = gpu.buffer(std::max<std::size_t>(bytes, 16), D3D12_HEAP_TYPE_UPLOAD);
    rewrite(r.Get(), data, bytes);
    return r;
  }
  static void rewrite(ID3D12Resource* r, const void* data, std::size_t bytes) {
    void* p = nullptr;
    ASSERT_EQ(r->Map(0, nullptr, &p), S_OK);
    std::memcpy(p, data, bytes);
    r->Unmap(0, nullptr);
  }
  ComPtr<ID3D12Resource> structureBuffer(UINT64 bytes) {
    return gpu.buffer(bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
  }

  D3D12_RAYTRACING_GEOMETRY_DESC triangles(ID3D12Resource* vertices, UINT vertexCount, ID3D12Resource* indices,
                                           UINT indexCount, bool opaque = true) {
    D3D12_RAYTRACING_GEOMETRY_DESC g{};
    g.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    g.Flags = opaque ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
    g.Triangles.IndexFormat = indices ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_UNKNOWN;
    g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    g.Triangles.IndexCount = indexCount;
    g.Triangles.VertexCount = vertexCount;
    g.Triangles.IndexBuffer = indices ? indices->GetGPUVirtualAddress() : 0;
    g.Triangles.VertexBuffer = {vertices->GetGPUVirtualAddress(), 12};
    return g;
  }

  // Records a build into a new buffer of the prebuild size; the caller submits.
  ComPtr<ID3D12Resource> build(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                               const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuild = nullptr) {
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info{};
    device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &info);
    auto result = structureBuffer(info.ResultDataMaxSizeInBytes);
    scratch.push_back(gpu.buffer(std::max(info.ScratchDataSizeInBytes, info.UpdateScratchDataSizeInBytes),
                                 D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC d{};
    d.DestAccelerationStructureData = result->GetGPUVirtualAddress();
    d.Inputs = inputs;
    d.ScratchAccelerationStructureData = scratch.back()->GetGPUVirtualAddress();
    list4->BuildRaytracingAccelerationStructure(&d, postbuild ? 1 : 0, postbuild);
    return result;
  }

  // Updates a structure in place from its inputs (with the last build's scratch) and waits.
  void updateInPlace(ID3D12Resource* structure, const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs) {
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC t{};
    t.Inputs = inputs;
    t.Inputs.Flags = inputs.Flags | kPerformUpdate;
    t.DestAccelerationStructureData = t.SourceAccelerationStructureData = structure->GetGPUVirtualAddress();
    t.ScratchAccelerationStructureData = scratch.back()->GetGPUVirtualAddress();
    list4->BuildRaytracingAccelerationStructure(&t, 0, nullptr);
    gpu.submitAndWait();
  }

  ComPtr<ID3D12Resource> buildBottom(const std::vector<D3D12_RAYTRACING_GEOMETRY_DESC>& geometries,
                                     D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags = kFastTrace,
                                     const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* post = nullptr) {
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
    in.Type = kBottom;
    in.Flags = flags;
    in.NumDescs = static_cast<UINT>(geometries.size());
    in.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    in.pGeometryDescs = geometries.data();
    return build(in, post);
  }

  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS topInputs(ID3D12Resource* descs, UINT count,
                                                                 D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags = kFastTrace) {
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
    in.Type = kTop;
    in.Flags = flags;
    in.NumDescs = count;
    in.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    in.InstanceDescs = descs->GetGPUVirtualAddress();
    return in;
  }

  // A bottom-level square at the fixture's buffers.
  // A top level of the instances, built and waited for, as the device holds it.
  std::shared_ptr<const cd::AccelerationStructure> topLevel(const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                                                            D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags) {
    auto descBuffer = upload(descs.data(), descs.size() * 64);
    topLevels.push_back(build(topInputs(descBuffer.Get(), static_cast<UINT>(descs.size()), flags)));
    gpu.submitAndWait();
    return cd::accelerationStructureAt(gpu.device.Get(), topLevels.back()->GetGPUVirtualAddress());
  }
  ComPtr<ID3D12Resource> square(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags = kFastTrace, bool opaque = true) {
    if (!squareVertices) {
      squareVertices = upload(kSquare.data(), kSquare.size() * 4);
      squareIndices = upload(kSquareIndices.data(), kSquareIndices.size() * 4);
    }
    return buildBottom({triangles(squareVertices.Get(), 4, squareIndices.Get(), 6, opaque)}, flags);
  }

  cd::TraceHit trace(ID3D12Resource* tlas, const cd::TraceRay& ray, const cd::TraceOptions& options = {}) {
    auto s = cd::accelerationStructureAt(gpu.device.Get(), tlas->GetGPUVirtualAddress());
    EXPECT_TRUE(s && cd::isTopLevel(*s));
    cd::TraceHit hit;
    if (s) cd::traceClosest(*s, options, &ray, &hit, 1);
    return hit;
  }

  std::uint64_t readWord(ID3D12Resource* readback, std::size_t index) {
    void* p = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &p), S_OK);
    std::uint64_t v = 0;
    std::memcpy(&v, static_cast<char*>(p) + 8 * index, 8);
    readback->Unmap(0, nullptr);
    return v;
  }

  ComputeGpu gpu;
  ComPtr<ID3D12GraphicsCommandList4> list4;
  ComPtr<ID3D12Device5> device5;
  ComPtr<ID3D12Resource> squareVertices, squareIndices;
  std::vector<ComPtr<ID3D12Resource>> scratch;
  std::vector<ComPtr<ID3D12Resource>> topLevels;  // those of topLevel
};

TEST_F(AccelerationStructureTest, RaysHitTheExpectedInstancePrimitiveAndPoint) {
  auto blas = square();
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = {
      instance(0, 0, 0, 7, 0xff, blas->GetGPUVirtualAddress()),
      instance(10, 2, 0, 0xabcdef, 0xff, blas->GetGPUVirtualAddress())};
  auto descBuffer = upload(descs.data(), descs.size() * 64);
  auto tlas = build(topInputs(descBuffer.Get(), 2));
  gpu.submitAndWait();

  struct Case {
    float x, z;
    std::uint32_t instanceIndex, instanceId, primitive;
    float t;
  };
  for (const Case& c : {Case{0.75f, 0.25f, 0, 7, 0, 10.0f}, Case{0.25f, 0.75f, 0, 7, 1, 10.0f},
                        Case{10.6f, 0.2f, 1, 0xabcdef, 0, 8.0f}, Case{10.1f, 0.9f, 1, 0xabcdef, 1, 8.0f}}) {
    SCOPED_TRACE(c.x);
    const cd::TraceHit h = trace(tlas.Get(), down(c.x, c.z));
    ASSERT_TRUE(h.hit());
    EXPECT_EQ(h.instanceIndex, c.instanceIndex);
    EXPECT_EQ(h.instanceId, c.instanceId);
    EXPECT_EQ(h.primitiveIndex, c.primitive);
    EXPECT_EQ(h.geometryIndex, 0u);
    EXPECT_NEAR(h.t, c.t, 1e-5);
    // The barycentrics rebuild the hit point from the triangle's vertices (in object space).
    const std::uint32_t* tri = &kSquareIndices[3 * c.primitive];
    const float ox = c.x - (c.instanceIndex == 1 ? 10.0f : 0.0f);
    float px = 0, pz = 0;
    const float w[3] = {1 - h.u - h.v, h.u, h.v};
    for (int k = 0; k < 3; ++k) {
      px += w[k] * kSquare[3 * tri[k]];
      pz += w[k] * kSquare[3 * tri[k] + 2];
    }
    EXPECT_NEAR(px, ox, 1e-5);
    EXPECT_NEAR(pz, c.z, 1e-5);
  }
  EXPECT_FALSE(trace(tlas.Get(), down(5, 0.5f)).hit());
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

TEST_F(AccelerationStructureTest, MasksNullAndUnknownAddressesKeepInstancesFromBeingHit) {
  auto blas = square();
  auto blas2 = square();
  const D3D12_GPU_VIRTUAL_ADDRESS a = blas->GetGPUVirtualAddress();
  // Five stacked squares over the same spot; each row is the only one a ray can meet when the ones
  // above it are left out.
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = {
      instance(0, 5, 0, 1, 0x00, a),                       // mask 0: never hit
      instance(0, 4, 0, 2, 0xff, 0),                       // null address: skipped
      instance(0, 3, 0, 3, 0xff, a + 256),                 // no structure there: skipped
      instance(0, 2, 0, 4, 0x02, a),                       // only rays whose mask has bit 1
      instance(0, 1, 0, 5, 0x01, blas2->GetGPUVirtualAddress())};
  auto descBuffer = upload(descs.data(), descs.size() * 64);
  auto tlas = build(topInputs(descBuffer.Get(), 5));
  gpu.submitAndWait();

  struct Case {
    std::uint32_t rayMask;
    std::uint32_t expectedId;  // 0: nothing
  };
  for (const Case& c : {Case{0xff, 4}, Case{0x02, 4}, Case{0x01, 5}, Case{0x04, 0}, Case{0x00, 0}}) {
    cd::TraceOptions o;
    o.instanceMask = c.rayMask;
    const cd::TraceHit h = trace(tlas.Get(), down(0.5f, 0.3f), o);
    EXPECT_EQ(h.hit() ? h.instanceId : 0u, c.expectedId) << "mask " << c.rayMask;
    std::uint8_t occluded = 2;
    const cd::TraceRay r = down(0.5f, 0.3f);
    cd::traceOccluded(*cd::accelerationStructureAt(gpu.device.Get(), tlas->GetGPUVirtualAddress()), o, &r, &occluded, 1);
    EXPECT_EQ(occluded, c.expectedId ? 1 : 0) << "mask " << c.rayMask;
  }
}

TEST_F(AccelerationStructureTest, DegenerateTrianglesAreNeverHitAndKeepTheirNeighboursIndices) {
  // Triangle 0 repeats an index and triangle 1 has three points on one line, both along the diagonal
  // from (0, 0, 0) to (1, 0, 1); triangle 2 is a real one beside them.
  const std::vector<float> v = {0, 0, 0, 1, 0, 1, 0.5f, 0, 0.5f, 2, 0, 0, 3, 0, 0, 3, 0, 1};
  const std::vector<std::uint32_t> idx = {0, 0, 1, 0, 2, 1, 3, 4, 5};
  auto vb = upload(v.data(), v.size() * 4);
  auto ib = upload(idx.data(), idx.size() * 4);
  auto blas = buildBottom({triangles(vb.Get(), 6, ib.Get(), 9)});
  const auto d = instance(0, 0, 0, 1, 0xff, blas->GetGPUVirtualAddress());
  auto descBuffer = upload(&d, 64);
  auto tlas = build(topInputs(descBuffer.Get(), 1));
  gpu.submitAndWait();
  for (float at : {0.0f, 0.25f, 0.5f, 1.0f}) EXPECT_FALSE(trace(tlas.Get(), down(at, at)).hit()) << at;
  const cd::TraceHit h = trace(tlas.Get(), down(2.75f, 0.25f));
  ASSERT_TRUE(h.hit());
  EXPECT_EQ(h.primitiveIndex, 2u);
}

// Instances collapsed to a plane, a line or a point, or shrunk to nothing, hit nothing, and rays
// that are not numbers or lie beyond any scene miss: neither reaches the ray-tracing library, which
// stops the process on such rays.
TEST_F(AccelerationStructureTest, CollapsedInstancesAndUnusableRaysMissWithoutStoppingTheProcess) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto flags : {kFastTrace, kFastTrace | kAllowUpdate}) {
    SCOPED_TRACE(flags);
    auto blas = square(flags);
    const D3D12_GPU_VIRTUAL_ADDRESS a = blas->GetGPUVirtualAddress();
    std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
    const float collapsed[][12] = {{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0},            // all zero but its place
                                   {1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1},            // a plane row of 0 0 0 1
                                   {1e-30f, 0, 0, 0, 0, 1e-30f, 0, 3, 0, 0, 1e-30f, 0},  // shrunk to nothing
                                   {nan, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1, 0},          // not a number
                                   {1, 0, 0, 0, 0, inf, 0, 1.5f, 0, 0, 1, 0}};
    for (const auto& m : collapsed) {
      D3D12_RAYTRACING_INSTANCE_DESC d = instance(0, 0, 0, 1, 0xff, a);
      std::memcpy(d.Transform, m, sizeof m);
      descs.push_back(d);
    }
    descs.push_back(instance(0, 0, 0, 9, 0xff, a));
    auto s = topLevel(descs, flags);
    ASSERT_TRUE(s);

    // Rays straight down and a batch of unusable ones, one at a time and as coherent packets.
    std::vector<cd::TraceRay> rays;
    for (int k = 0; k < 20; ++k) rays.push_back(down(0.05f * static_cast<float>(k) + 0.01f, 0.3f));
    const cd::TraceRay unusable[] = {{{nan, 10, 0.3f}, 0, {0, -1, 0}, 100},    {{0.5f, 3e38f, 0.3f}, 0, {0, -1, 0}, inf},
                                     {{0.5f, 10, 0.3f}, 0, {0, -inf, 0}, 100}, {{0.5f, 10, 0.3f}, 0, {nan, -1, 0}, 100},
                                     {{0.5f, 10, 0.3f}, nan, {0, -1, 0}, 100}, {{0.5f, 10, 0.3f}, 0, {0, -1, 0}, nan},
                                     {{0.5f, 1e20f, 0.3f}, 0, {0, -1, 0}, inf}};
    for (const cd::TraceRay& r : unusable) rays.push_back(r);
    for (const bool coherent : {false, true}) {
      cd::TraceOptions o;
      o.coherent = coherent;
      std::vector<cd::TraceHit> hits(rays.size());
      std::vector<std::uint8_t> occluded(rays.size(), 2);
      cd::traceClosest(*s, o, rays.data(), hits.data(), rays.size());
      cd::traceOccluded(*s, o, rays.data(), occluded.data(), rays.size());
      for (std::size_t k = 0; k < rays.size(); ++k) {
        const bool usable = k < 20;
        EXPECT_EQ(hits[k].hit(), usable) << k;
        if (usable) {
          EXPECT_EQ(hits[k].instanceId, 9u) << k;
          EXPECT_NEAR(hits[k].t, 10.0f, 1e-5) << k;
        }
        EXPECT_EQ(occluded[k], usable ? 1 : 0) << k;
      }
    }
  }
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

// Coherent batches go through the library as packets, whose rays are gathered lane by lane from the
// batch: every ray's hit (or occlusion) is that of the ray traced alone. Batches of every length up to
// three packets, with unusable rays between the others (so that a packet's rays are not neighbours in
// the batch), against squares placed straight into the top level and squares instanced.
TEST_F(AccelerationStructureTest, CoherentPacketsFindTheHitsOfRaysTracedOneByOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto flags : {kFastTrace, kFastTrace | kAllowUpdate}) {
    SCOPED_TRACE(flags);
    auto blas = square(flags);
    std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
    for (UINT k = 0; k < 4; ++k) descs.push_back(instance(1.5f * k, 0.25f * k, 0.5f * (k % 2), 10 + k, 0xff, blas->GetGPUVirtualAddress()));
    auto s = topLevel(descs, flags);
    ASSERT_TRUE(s);
    std::vector<cd::TraceRay> rays;
    for (int k = 0; k < 24; ++k) {
      const float x = -0.3f + 0.27f * static_cast<float>(k), z = 0.05f + 0.06f * static_cast<float>(k);
      if (k % 7 == 3) rays.push_back({{nan, 10, z}, 0, {0, -1, 0}, 100});
      // Slanted down, some ending short of the squares, some starting below them.
      rays.push_back({{x, 5.0f - (k % 5 == 4 ? 6.0f : 0.0f), z}, 0.5f, {0.05f * (k % 3), -1, -0.02f}, k % 4 == 1 ? 4.0f : 50.0f});
    }
    for (std::size_t n = 1; n <= rays.size(); ++n) {
      SCOPED_TRACE(n);
      std::vector<cd::TraceHit> alone(n), packed(n);
      std::vector<std::uint8_t> blockedAlone(n, 2), blockedPacked(n, 2);
      cd::TraceOptions o;
      cd::traceClosest(*s, o, rays.data(), alone.data(), n);
      cd::traceOccluded(*s, o, rays.data(), blockedAlone.data(), n);
      o.coherent = true;
      cd::traceClosest(*s, o, rays.data(), packed.data(), n);
      cd::traceOccluded(*s, o, rays.data(), blockedPacked.data(), n);
      for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::memcmp(&packed[k], &alone[k], sizeof(cd::TraceHit)), 0);
        EXPECT_EQ(blockedPacked[k], blockedAlone[k]);
      }
    }
  }
}

// The bounds test of a structure that most rays pass by changes no hit and no occlusion: rays from
// all around, rays along the square's plane and edges, rays starting on it or ending just short of
// it, and the same after an update has moved the instance.
TEST_F(AccelerationStructureTest, TheBoundsTestChangesNoHit) {
  auto blas = square(kFastTrace | kAllowUpdate);
  auto d = instance(2, 1, -1, 4, 0xff, blas->GetGPUVirtualAddress());
  auto descBuffer = upload(&d, 64);
  const auto inputs = topInputs(descBuffer.Get(), 1, kFastTrace | kAllowUpdate);
  auto tlas = build(inputs);
  gpu.submitAndWait();
  auto s = cd::accelerationStructureAt(gpu.device.Get(), tlas->GetGPUVirtualAddress());
  ASSERT_TRUE(s);

  const float inf = std::numeric_limits<float>::infinity();
  auto rays = [&](float x, float y, float z) {
    std::vector<cd::TraceRay> r;
    // From points around the square towards points on and beside it.
    std::uint32_t state = 12345;
    auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int k = 0; k < 400; ++k) {
      const float o[3] = {x - 2 + 5 * next(), y - 2 + 4 * next(), z - 2 + 5 * next()};
      const float t[3] = {x - 0.2f + 1.4f * next(), y, z - 0.2f + 1.4f * next()};
      float dir[3] = {t[0] - o[0], t[1] - o[1], t[2] - o[2]};
      const float l = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      r.push_back({{o[0], o[1], o[2]}, 0.0f, {dir[0] / l, dir[1] / l, dir[2] / l}, k % 3 == 0 ? inf : l * (0.5f + next())});
    }
    // In the square's plane along its edges, from on its edges, and straight at it ending short of it.
    r.push_back({{x - 1, y, z + 0.5f}, 0, {1, 0, 0}, inf});
    r.push_back({{x - 1, y, z}, 0, {1, 0, 0}, inf});
    r.push_back({{x, y, z - 1}, 0, {0, 0, 1}, inf});
    r.push_back({{x + 0.5f, y, z + 0.5f}, 0, {0, 1, 0}, inf});
    r.push_back({{x + 0.5f, y, z + 0.5f}, 0, {0, -1, 0}, inf});
    r.push_back({{x + 0.5f, y + 1, z + 0.5f}, 0, {0, -1, 0}, 0.999f});
    r.push_back({{x + 0.5f, y + 1, z + 0.5f}, 0, {0, -1, 0}, 1.0f});
    r.push_back({{x + 1, y + 1, z + 1}, 0, {0, -1, 0}, 2.0f});
    // From inside the bounds: leaving the square, and along it with an interval that starts beyond them.
    r.push_back({{x + 0.5f, y, z + 0.5f}, 0, {0.6f, 0.8f, 0}, inf});
    r.push_back({{x + 0.5f, y, z + 0.5f}, 0.75f, {1, 0, 0}, inf});
    return r;
  };
  // Coherent batches (rays that start together and point alike, as a camera's) find their closest
  // hits as packets; the scattered rays one by one.
  auto compare = [&](const std::vector<cd::TraceRay>& r, bool coherent) {
    std::size_t hitsFound = 0;
    {
      cd::TraceOptions plain, tested;
      plain.coherent = tested.coherent = coherent;
      tested.boundsTest = true;
      std::vector<cd::TraceHit> a(r.size()), b(r.size());
      std::vector<std::uint8_t> oa(r.size(), 2), ob(r.size(), 2);
      cd::traceClosest(*s, plain, r.data(), a.data(), r.size());
      cd::traceClosest(*s, tested, r.data(), b.data(), r.size());
      // (The kernels trace occlusion only ray by ray.)
      cd::traceOccluded(*s, cd::TraceOptions{}, r.data(), oa.data(), r.size());
      tested.coherent = false;
      cd::traceOccluded(*s, tested, r.data(), ob.data(), r.size());
      for (std::size_t k = 0; k < r.size(); ++k) {
        EXPECT_EQ(a[k].hit(), b[k].hit()) << k;
        EXPECT_EQ(a[k].t, b[k].t) << k;
        EXPECT_EQ(a[k].primitiveIndex, b[k].primitiveIndex) << k;
        EXPECT_EQ(oa[k], ob[k]) << k;
        hitsFound += a[k].hit() ? 1 : 0;
      }
    }
    // Both kinds of rays are there: hits and misses.
    EXPECT_GT(hitsFound, r.size() / 8);
    EXPECT_LT(hitsFound, r.size() - r.size() / 8);
  };
  // A fan of rays from one point, as a camera's, over the square and beside it.
  auto fan = [&](float x, float y, float z) {
    std::vector<cd::TraceRay> r;
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        const float dir[3] = {0.05f + 0.1f * i, -1.0f, 0.05f + 0.1f * j};
        const float l = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        r.push_back({{x - 0.3f, y + 2, z - 0.3f}, 0, {dir[0] / l, dir[1] / l, dir[2] / l}, inf});
      }
    }
    return r;
  };
  compare(rays(2, 1, -1), false);
  compare(fan(2, 1, -1), true);

  // Moved by an update: the bounds follow.
  d.Transform[0][3] = -3;
  rewrite(descBuffer.Get(), &d, 64);
  updateInPlace(tlas.Get(), inputs);
  s = cd::accelerationStructureAt(gpu.device.Get(), tlas->GetGPUVirtualAddress());
  ASSERT_TRUE(s);
  compare(rays(-3, 1, -1), false);
  compare(fan(-3, 1, -1), true);
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

// An update that collapses an instance (a moving instance given an all-zero transform) takes it out
// of the structure; the next update that makes it whole puts it back.
TEST_F(AccelerationStructureTest, UpdatesTakeCollapsedInstancesOutAndPutThemBack) {
  auto blas = square(kFastTrace | kAllowUpdate);
  auto d = instance(0, 0, 0, 1, 0xff, blas->GetGPUVirtualAddress());
  auto descBuffer = upload(&d, 64);
  const auto inputs = topInputs(descBuffer.Get(), 1, kFastTrace | kAllowUpdate);
  auto tlas = build(inputs);
  gpu.submitAndWait();
  auto update = [&](const D3D12_RAYTRACING_INSTANCE_DESC& desc) {
    rewrite(descBuffer.Get(), &desc, 64);
    updateInPlace(tlas.Get(), inputs);
  };
  ASSERT_TRUE(trace(tlas.Get(), down(0.5f, 0.3f)).hit());
  D3D12_RAYTRACING_INSTANCE_DESC collapsed = d;
  std::memset(collapsed.Transform, 0, sizeof collapsed.Transform);
  update(collapsed);
  EXPECT_FALSE(trace(tlas.Get(), down(0.5f, 0.3f)).hit());
  EXPECT_FALSE(trace(tlas.Get(), down(0.0f, 0.0f)).hit());
  update(d);
  EXPECT_TRUE(trace(tlas.Get(), down(0.5f, 0.3f)).hit());
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

TEST_F(AccelerationStructureTest, BuildsCopyTheirInputsAndUpdatesMoveTheHits) {
  auto blas = square(kFastTrace | kAllowUpdate);
  auto d = instance(0, 0, 0, 1, 0xff, blas->GetGPUVirtualAddress());
  auto descBuffer = upload(&d, 64);
  const auto inputs = topInputs(descBuffer.Get(), 1, kFastTrace | kAllowUpdate);
  auto tlas = build(inputs);
  gpu.submitAndWait();
  ASSERT_NEAR(trace(tlas.Get(), down(0.5f, 0.3f)).t, 10.0f, 1e-5);

  // Writes to the inputs change nothing until the structure is updated.
  d.Transform[0][3] = 20.0f;
  rewrite(descBuffer.Get(), &d, 64);
  std::vector<float> raised = kSquare;
  for (std::size_t i = 1; i < raised.size(); i += 3) raised[i] = 3.0f;
  rewrite(squareVertices.Get(), raised.data(), raised.size() * 4);
  EXPECT_TRUE(trace(tlas.Get(), down(0.5f, 0.3f)).hit());

  // Bottom level refitted in place, then the top level updated in place.
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC u{};
  const auto g = triangles(squareVertices.Get(), 4, squareIndices.Get(), 6);
  u.Inputs.Type = kBottom;
  u.Inputs.Flags = kFastTrace | kAllowUpdate | kPerformUpdate;
  u.Inputs.NumDescs = 1;
  u.Inputs.pGeometryDescs = &g;
  u.DestAccelerationStructureData = u.SourceAccelerationStructureData = blas->GetGPUVirtualAddress();
  u.ScratchAccelerationStructureData = scratch[0]->GetGPUVirtualAddress();
  list4->BuildRaytracingAccelerationStructure(&u, 0, nullptr);
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC t{};
  t.Inputs = inputs;
  t.Inputs.Flags = inputs.Flags | kPerformUpdate;
  t.DestAccelerationStructureData = t.SourceAccelerationStructureData = tlas->GetGPUVirtualAddress();
  t.ScratchAccelerationStructureData = scratch[1]->GetGPUVirtualAddress();
  list4->BuildRaytracingAccelerationStructure(&t, 0, nullptr);
  gpu.submitAndWait();

  EXPECT_FALSE(trace(tlas.Get(), down(0.5f, 0.3f)).hit());
  const cd::TraceHit moved = trace(tlas.Get(), down(20.5f, 0.3f));
  ASSERT_TRUE(moved.hit());
  EXPECT_NEAR(moved.t, 7.0f, 1e-5);
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

TEST_F(AccelerationStructureTest, ABuildOverAStructureReplacesItWhileTopLevelsKeepWhatTheyInstanced) {
  auto blas = square();
  auto d = instance(0, 0, 0, 1, 0xff, blas->GetGPUVirtualAddress());
  auto descBuffer = upload(&d, 64);
  auto before = build(topInputs(descBuffer.Get(), 1));
  gpu.submitAndWait();

  // The square raised to y = 3, built again into the same buffer.
  std::vector<float> raised = kSquare;
  for (std::size_t i = 1; i < raised.size(); i += 3) raised[i] = 3.0f;
  rewrite(squareVertices.Get(), raised.data(), raised.size() * 4);
  const auto g = triangles(squareVertices.Get(), 4, squareIndices.Get(), 6);
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC again{};
  again.Inputs.Type = kBottom;
  again.Inputs.Flags = kFastTrace;
  again.Inputs.NumDescs = 1;
  again.Inputs.pGeometryDescs = &g;
  again.DestAccelerationStructureData = blas->GetGPUVirtualAddress();
  again.ScratchAccelerationStructureData = scratch[0]->GetGPUVirtualAddress();
  list4->BuildRaytracingAccelerationStructure(&again, 0, nullptr);
  auto after = build(topInputs(descBuffer.Get(), 1));
  gpu.submitAndWait();

  EXPECT_NEAR(trace(before.Get(), down(0.5f, 0.3f)).t, 10.0f, 1e-5);
  EXPECT_NEAR(trace(after.Get(), down(0.5f, 0.3f)).t, 7.0f, 1e-5);
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

TEST_F(AccelerationStructureTest, CompactedAndClonedCopiesStillHitAfterTheOriginalIsGone) {
  auto sizes = gpu.buffer(16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  auto readback = gpu.buffer(16, D3D12_HEAP_TYPE_READBACK);
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC post{sizes->GetGPUVirtualAddress(),
                                                                  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE};
  if (!squareVertices) {
    squareVertices = upload(kSquare.data(), kSquare.size() * 4);
    squareIndices = upload(kSquareIndices.data(), kSquareIndices.size() * 4);
  }
  auto blas = buildBottom({triangles(squareVertices.Get(), 4, squareIndices.Get(), 6)}, kFastTrace | kAllowCompaction, &post);
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC current{
      sizes->GetGPUVirtualAddress() + 8, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_CURRENT_SIZE};
  const D3D12_GPU_VIRTUAL_ADDRESS source = blas->GetGPUVirtualAddress();
  list4->EmitRaytracingAccelerationStructurePostbuildInfo(&current, 1, &source);
  gpu.list->CopyBufferRegion(readback.Get(), 0, sizes.Get(), 0, 16);
  gpu.submitAndWait();
  const std::uint64_t compacted = readWord(readback.Get(), 0);
  const std::uint64_t width = blas->GetDesc().Width;
  EXPECT_EQ(readWord(readback.Get(), 1), width);
  ASSERT_GT(compacted, 0u);
  ASSERT_LT(compacted, width);
  EXPECT_EQ(compacted % 256, 0u);

  auto small = structureBuffer(compacted);
  auto clone = structureBuffer(width);
  list4->CopyRaytracingAccelerationStructure(small->GetGPUVirtualAddress(), source,
                                             D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
  list4->CopyRaytracingAccelerationStructure(clone->GetGPUVirtualAddress(), source,
                                             D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_CLONE);
  gpu.submitAndWait();
  blas.Reset();
  EXPECT_EQ(cd::accelerationStructureAt(gpu.device.Get(), source), nullptr);

  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = {
      instance(0, 0, 0, 1, 0xff, small->GetGPUVirtualAddress()),
      instance(5, 0, 0, 2, 0xff, clone->GetGPUVirtualAddress()),
      instance(9, 0, 0, 3, 0xff, source)};  // the released original: skipped
  auto descBuffer = upload(descs.data(), descs.size() * 64);
  auto tlas = build(topInputs(descBuffer.Get(), 3));
  gpu.submitAndWait();
  EXPECT_EQ(trace(tlas.Get(), down(0.5f, 0.3f)).instanceId, 1u);
  EXPECT_EQ(trace(tlas.Get(), down(5.5f, 0.3f)).instanceId, 2u);
  EXPECT_FALSE(trace(tlas.Get(), down(9.5f, 0.3f)).hit());

  // A compacting copy into a buffer smaller than the compacted size is a GPU fault.
  auto tooSmall = structureBuffer(compacted - 64);
  list4->CopyRaytracingAccelerationStructure(tooSmall->GetGPUVirtualAddress(), small->GetGPUVirtualAddress(),
                                             D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
  gpu.submitAndWait();
  EXPECT_EQ(cd::removalFaultCount(), 1u);
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
}

// A kernel of one group of four threads: each traces one ray down at x = 0.5, 5.5, 10.5 and 20.5 (z
// = 0.3) against the structure of t5 (root) or t33 (table), with the instance mask of root constant b2,
// and writes what it hit.
struct RayOut {
  std::uint32_t instanceId;
  std::uint32_t primitive;
  float t;
  std::uint32_t blocked;
};
void traceDownKernel(const kernels::DispatchContext& ctx, kernels::GroupId) {
  kernels::RayQuery query(ctx, ctx.variant("table") ? kernels::t(33) : kernels::t(5));
  query.setInstanceMask(ctx.rootConstant(kernels::b(2)));
  std::array<cd::TraceRay, 4> rays;
  const float xs[4] = {0.5f, 5.5f, 10.5f, 20.5f};
  for (int i = 0; i < 4; ++i) rays[i] = down(xs[i], 0.3f);
  std::array<cd::TraceHit, 4> hits;
  std::array<std::uint8_t, 4> blocked;
  query.closest(rays, hits);
  query.occluded(rays, blocked);
  const kernels::Buffer<RayOut> out = ctx.buffer<RayOut>(kernels::u(1));
  for (std::uint32_t i = 0; i < 4; ++i) {
    out.store(i, {hits[i].hit() ? hits[i].instanceId : 0xffffffffu, hits[i].primitiveIndex, hits[i].t, blocked[i]});
  }
}

TEST_F(AccelerationStructureTest, KernelsTraceTheStructureOfARootOrTableRegister) {
  kernels::registerKernel({"test-trace-down", traceDownKernel, {4, 1, 1}, kernels::kBaseOnly});
  auto blas = square();
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = {
      instance(0, 0, 0, 11, 0x01, blas->GetGPUVirtualAddress()),
      instance(10, 1, 0, 12, 0x02, blas->GetGPUVirtualAddress()),
      instance(20, 0, 0, 13, 0x00, blas->GetGPUVirtualAddress())};
  auto descBuffer = upload(descs.data(), descs.size() * 64);
  auto tlas = build(topInputs(descBuffer.Get(), 3));
  gpu.submitAndWait();
  // The table's t33 is an acceleration-structure view of the same structure.
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.ViewDimension = D3D12_SRV_DIMENSION_RAYTRACING_ACCELERATION_STRUCTURE;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.RaytracingAccelerationStructure.Location = tlas->GetGPUVirtualAddress();
  gpu.device->CreateShaderResourceView(nullptr, &view, gpu.cpuSlot(16 + 16510));

  struct Case {
    bool table;
    std::uint32_t mask;
    std::array<std::uint32_t, 4> ids;
  };
  for (const Case& c : {Case{false, 0xff, {11, 0xffffffffu, 12, 0xffffffffu}},
                        Case{true, 0xff, {11, 0xffffffffu, 12, 0xffffffffu}},
                        Case{false, 0x02, {0xffffffffu, 0xffffffffu, 12, 0xffffffffu}}}) {
    SCOPED_TRACE(c.table ? "table" : "root");
    auto out = gpu.writable(4 * sizeof(RayOut));
    auto p = gpu.pipeline("test-trace-down", c.table ? std::vector<std::string>{"table"} : std::vector<std::string>{});
    gpu.bind(p.Get());
    gpu.list->SetComputeRootDescriptorTable(5, gpu.heap->GetGPUDescriptorHandleForHeapStart());
    gpu.list->SetComputeRootShaderResourceView(7, tlas->GetGPUVirtualAddress());
    gpu.list->SetComputeRoot32BitConstant(23, c.mask, 0);
    gpu.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
    gpu.list->Dispatch(1, 1, 1);
    const std::vector<RayOut> got = gpu.read<RayOut>(out.Get(), 4);
    ASSERT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].instanceId, c.ids[i]) << i;
      EXPECT_EQ(got[i].blocked, c.ids[i] != 0xffffffffu ? 1u : 0u) << i;
    }
    if (c.ids[2] == 12) {
      EXPECT_NEAR(got[2].t, 9.0f, 1e-5);
    }
  }

  // A root argument that names a buffer without a structure is a fault of the dispatch.
  auto out = gpu.writable(4 * sizeof(RayOut));
  auto p = gpu.pipeline("test-trace-down");
  gpu.bind(p.Get());
  gpu.list->SetComputeRootShaderResourceView(7, descBuffer->GetGPUVirtualAddress());
  gpu.list->SetComputeRoot32BitConstant(23, 0xff, 0);
  gpu.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
  gpu.list->Dispatch(1, 1, 1);
  gpu.submitAndWait();
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
}

// The filter sees candidates on triangles that are not opaque; a rejected one lets the ray go on.
struct FilterLog {
  std::vector<std::uint32_t> primitives;
  std::uint32_t reject = 0xffffffffu;
};
bool logFilter(void* user, const cd::CandidateHit& c) {
  auto* log = static_cast<FilterLog*>(user);
  log->primitives.push_back(c.primitiveIndex);
  return c.primitiveIndex != log->reject;
}

TEST_F(AccelerationStructureTest, NonOpaqueTrianglesGoThroughTheFilterUnlessForcedOpaque) {
  // Two triangles over one another: primitive 0 at y = 1 (above), primitive 1 at y = 0.
  const std::vector<float> v = {0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1};
  auto vb = upload(v.data(), v.size() * 4);
  auto blas = buildBottom({triangles(vb.Get(), 6, nullptr, 0, /*opaque=*/false)});
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = {
      instance(0, 0, 0, 1, 0xff, blas->GetGPUVirtualAddress()),
      instance(5, 0, 0, 2, 0xff, blas->GetGPUVirtualAddress(), D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_OPAQUE)};
  auto descBuffer = upload(descs.data(), descs.size() * 64);
  auto tlas = build(topInputs(descBuffer.Get(), 2));
  gpu.submitAndWait();

  FilterLog log;
  cd::TraceOptions o;
  o.filter = logFilter;
  o.user = &log;
  log.reject = 0;
  cd::TraceHit h = trace(tlas.Get(), down(0.7f, 0.2f), o);
  ASSERT_TRUE(h.hit());
  EXPECT_EQ(h.primitiveIndex, 1u);
  EXPECT_NEAR(h.t, 10.0f, 1e-5);
  EXPECT_NE(std::find(log.primitives.begin(), log.primitives.end(), 0u), log.primitives.end());

  log.primitives.clear();
  h = trace(tlas.Get(), down(5.7f, 0.2f), o);  // forced opaque: no candidates, the nearer one is hit
  EXPECT_EQ(h.primitiveIndex, 0u);
  EXPECT_TRUE(log.primitives.empty());

  o.rayFlags = cd::RAY_FLAG_CULL_NON_OPAQUE;
  EXPECT_FALSE(trace(tlas.Get(), down(0.7f, 0.2f), o).hit());
  o.rayFlags = cd::RAY_FLAG_FORCE_OPAQUE;
  EXPECT_EQ(trace(tlas.Get(), down(0.7f, 0.2f), o).primitiveIndex, 0u);
}

// A top level built for fast tracing and never updated may hold the triangles of its untransformed
// instances itself; rays must find in it exactly what they find in the same instances kept as
// instances (an updatable top level): instance, geometry, primitive, barycentrics, distance, masks,
// the filter's candidates and forced opacity.
TEST_F(AccelerationStructureTest, TopLevelsForFastTracingAnswerAsInstancedOnes) {
  // Geometry 0: the unit square at y = 0; geometry 1: a square not opaque at y = 1, x from 0.5 to 1.5.
  const std::vector<float> raised = {0.5f, 1, 0, 1.5f, 1, 0, 1.5f, 1, 1, 0.5f, 1, 1};
  auto raisedVertices = upload(raised.data(), raised.size() * 4);
  square();
  auto twoGeometries = buildBottom({triangles(squareVertices.Get(), 4, squareIndices.Get(), 6),
                                    triangles(raisedVertices.Get(), 4, squareIndices.Get(), 6, /*opaque=*/false)});
  auto updatable = square(static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(kFastTrace | kAllowUpdate));
  const D3D12_GPU_VIRTUAL_ADDRESS a = twoGeometries->GetGPUVirtualAddress();
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = {
      instance(0, 0, 0, 11, 0x01, a),
      instance(0, 0, 0, 12, 0x02, a, D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_OPAQUE),
      instance(3, 0, 0, 13, 0xff, a),
      instance(0, 0, 0, 14, 0x04, updatable->GetGPUVirtualAddress()),
      instance(0, 0, 0, 15, 0xff, 0)};
  auto descBuffer = upload(descs.data(), descs.size() * 64);
  auto fast = build(topInputs(descBuffer.Get(), 5));
  auto instanced = build(topInputs(descBuffer.Get(), 5, static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
                                                          kFastTrace | kAllowUpdate)));
  gpu.submitAndWait();
  auto fastStructure = cd::accelerationStructureAt(gpu.device.Get(), fast->GetGPUVirtualAddress());
  auto instancedStructure = cd::accelerationStructureAt(gpu.device.Get(), instanced->GetGPUVirtualAddress());
  ASSERT_TRUE(fastStructure && instancedStructure);

  // The filter logs its candidates and turns down triangle 0 of geometry 1.
  struct Log {
    std::vector<std::array<std::uint32_t, 3>> candidates;
  };
  auto filter = [](void* user, const cd::CandidateHit& c) {
    static_cast<Log*>(user)->candidates.push_back({c.instanceIndex, c.geometryIndex, c.primitiveIndex});
    return !(c.geometryIndex == 1 && c.primitiveIndex == 0);
  };
  int raisedHits = 0, forcedHits = 0;
  for (float x : {0.25f, 0.75f, 1.25f, 3.25f, 3.75f, 4.25f, 2.0f}) {
    for (float z : {0.2f, 0.8f}) {
      for (std::uint32_t mask : {0x01u, 0x02u, 0x04u}) {
        for (bool filtered : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "x " << x << " z " << z << " mask " << mask << " filter " << filtered);
          cd::TraceOptions o;
          o.instanceMask = mask;
          Log fastLog, instancedLog;
          if (filtered) o.filter = filter;
          const cd::TraceRay ray = down(x, z);
          cd::TraceHit h1, h2;
          o.user = &fastLog;
          cd::traceClosest(*fastStructure, o, &ray, &h1, 1);
          o.user = &instancedLog;
          cd::traceClosest(*instancedStructure, o, &ray, &h2, 1);
          EXPECT_EQ(h1.hit(), h2.hit());
          EXPECT_EQ(h1.instanceIndex, h2.instanceIndex);
          EXPECT_EQ(h1.instanceId, h2.instanceId);
          EXPECT_EQ(h1.geometryIndex, h2.geometryIndex);
          EXPECT_EQ(h1.primitiveIndex, h2.primitiveIndex);
          EXPECT_NEAR(h1.t, h2.t, 1e-5);
          EXPECT_NEAR(h1.u, h2.u, 1e-5);
          EXPECT_NEAR(h1.v, h2.v, 1e-5);
          std::sort(fastLog.candidates.begin(), fastLog.candidates.end());
          std::sort(instancedLog.candidates.begin(), instancedLog.candidates.end());
          fastLog.candidates.erase(std::unique(fastLog.candidates.begin(), fastLog.candidates.end()), fastLog.candidates.end());
          instancedLog.candidates.erase(std::unique(instancedLog.candidates.begin(), instancedLog.candidates.end()),
                                        instancedLog.candidates.end());
          EXPECT_EQ(fastLog.candidates, instancedLog.candidates);
          std::uint8_t b1 = 2, b2 = 2;
          o.user = &fastLog;
          cd::traceOccluded(*fastStructure, o, &ray, &b1, 1);
          o.user = &instancedLog;
          cd::traceOccluded(*instancedStructure, o, &ray, &b2, 1);
          EXPECT_EQ(b1, b2);
          raisedHits += h1.hit() && h1.geometryIndex == 1 ? 1 : 0;
          forcedHits += h1.hit() && h1.instanceIndex == 1 ? 1 : 0;
        }
      }
    }
  }
  // The cases reach the second geometry and the instance forced opaque.
  EXPECT_GT(raisedHits, 0);
  EXPECT_GT(forcedHits, 0);
}

// Two top levels traced as one (the static scene and the moving instances) answer as the two traced
// apart, the nearer hit taken and the first one's on a tie: which structure, instance, geometry,
// primitive, distance and barycentrics, masks, the filter (with each candidate's own InstanceID), ray
// flags, packets and occlusion; for a first top level that holds placed triangles and for one of
// instances, and again after the second one is updated and rebuilt; and for a second one of
// untransformed instances only (whose triangles the pair places beside the first one's). A first top
// level with both is traced apart.
TEST_F(AccelerationStructureTest, TwoTopLevelsTracedAsOneAnswerAsTracedApart) {
  // Bottom levels: the unit square at y = 0; a square not opaque at y = 1 (x from 0.5 to 1.5); the
  // unit square moved to x = 3.
  const std::vector<float> raised = {0.5f, 1, 0, 1.5f, 1, 0, 1.5f, 1, 1, 0.5f, 1, 1};
  const std::vector<float> beside = {3, 0, 0, 4, 0, 0, 4, 0, 1, 3, 0, 1};
  auto raisedVertices = upload(raised.data(), raised.size() * 4);
  auto besideVertices = upload(beside.data(), beside.size() * 4);
  auto plain = square();
  auto cutOut = buildBottom({triangles(raisedVertices.Get(), 4, squareIndices.Get(), 6, /*opaque=*/false)});
  auto moved = buildBottom({triangles(besideVertices.Get(), 4, squareIndices.Get(), 6)});
  const auto at = [](ID3D12Resource* r) { return r->GetGPUVirtualAddress(); };

  // The first top level's instances are all untransformed, so that a build for fast tracing places
  // their triangles in its own scene.
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> firstDescs = {instance(0, 0, 0, 11, 0x01, at(plain.Get())),
                                                                  instance(0, 0, 0, 12, 0xff, at(cutOut.Get())),
                                                                  instance(0, 0, 0, 13, 0x03, at(moved.Get()))};
  // The second one: the first one's square again at the same place (ties), a square above the moved
  // one, a square not opaque of its own, and the square not opaque forced opaque above the others.
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> secondDescs = {
      instance(0, 0, 0, 21, 0xff, at(plain.Get())), instance(3, 0.5f, 0, 22, 0x02, at(plain.Get())),
      instance(6, 0, 0, 23, 0xff, at(cutOut.Get())),
      instance(0, 2, 0, 24, 0xff, at(cutOut.Get()), D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_OPAQUE)};
  auto firstUpload = upload(firstDescs.data(), firstDescs.size() * 64);
  auto secondUpload = upload(secondDescs.data(), secondDescs.size() * 64);
  const auto updatable = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(kFastTrace | kAllowUpdate);
  const auto secondInputs = topInputs(secondUpload.Get(), 4, updatable);
  auto placedFirst = build(topInputs(firstUpload.Get(), 3));
  auto instancedFirst = build(topInputs(firstUpload.Get(), 3, updatable));
  auto second = build(secondInputs);
  gpu.submitAndWait();
  const auto structure = [&](ID3D12Resource* r) { return cd::accelerationStructureAt(gpu.device.Get(), at(r)); };

  // The filter turns down triangle 0 of instances with odd InstanceIDs.
  const cd::NonOpaqueFilter filter = [](void*, const cd::CandidateHit& c) {
    return !(c.instanceId % 2 == 1 && c.primitiveIndex == 0);
  };
  std::vector<cd::TraceRay> rays;
  for (float x = -0.15f; x < 7.5f; x += 0.25f) {
    for (float z : {0.2f, 0.8f}) rays.push_back(down(x, z));
  }
  const std::vector<cd::TraceRay> openEnded = rays;
  const cd::TraceRay shortOnes[] = {{{0.4f, 10, 0.3f}, 0, {0, -1, 0}, 10.0f}, {{0.4f, 10, 0.3f}, 10.0f, {0, -1, 0}, 20.0f},
                                    {{0.4f, 10, 0.3f}, 0, {0, -1, 0}, 9.5f}, {{-1, 0, 0.5f}, 0, {1, 0, 0}, 100.0f}};
  rays.insert(rays.end(), std::begin(shortOnes), std::end(shortOnes));

  // Everything the two traced apart answer, and the combined pair, for every case.
  struct Counts {
    int ties = 0, secondWins = 0, firstWins = 0;
  };
  // The rays met ties and hits won by either structure.
  const auto expectEveryOutcome = [](const Counts& counts) {
    EXPECT_GT(counts.ties, 0);
    EXPECT_GT(counts.secondWins, 0);
    EXPECT_GT(counts.firstWins, 0);
  };
  const auto compare = [&](const cd::AccelerationStructure& a, const cd::AccelerationStructure& b, const cd::TracePair& pair,
                           Counts& counts, const std::vector<cd::TraceRay>& rays) {
    for (std::uint32_t mask : {0xffu, 0x01u, 0x02u}) {
      for (std::uint32_t flags : {cd::RAY_FLAG_NONE, cd::RAY_FLAG_CULL_NON_OPAQUE, cd::RAY_FLAG_FORCE_OPAQUE}) {
        for (bool filtered : {false, true}) {
          for (bool coherent : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "mask " << mask << " flags " << flags << " filter " << filtered
                                              << " coherent " << coherent);
            cd::TraceOptions o;
            o.instanceMask = mask;
            o.rayFlags = flags;
            o.coherent = coherent;
            if (filtered) o.filter = filter;
            const std::size_t n = rays.size();
            std::vector<cd::TraceHit> h1(n), h2(n), combined(n);
            std::vector<std::uint8_t> o1(n, 2), o2(n, 2), oc(n, 2);
            cd::traceClosest(a, o, rays.data(), h1.data(), n);
            cd::traceClosest(b, o, rays.data(), h2.data(), n);
            cd::traceClosest(pair, o, rays.data(), combined.data(), n);
            o.coherent = false;
            cd::traceOccluded(a, o, rays.data(), o1.data(), n);
            cd::traceOccluded(b, o, rays.data(), o2.data(), n);
            cd::traceOccluded(pair, o, rays.data(), oc.data(), n);
            for (std::size_t k = 0; k < n; ++k) {
              SCOPED_TRACE(k);
              const bool secondNearer = h2[k].hit() && (!h1[k].hit() || h2[k].t < h1[k].t);
              cd::TraceHit want = secondNearer ? h2[k] : h1[k];
              if (secondNearer) want.instanceIndex |= cd::kSecondOfPair;
              const cd::TraceHit& got = combined[k];
              ASSERT_EQ(got.hit(), want.hit());
              EXPECT_EQ(got.instanceIndex, want.instanceIndex);
              EXPECT_EQ(got.instanceId, want.instanceId);
              EXPECT_EQ(got.geometryIndex, want.geometryIndex);
              EXPECT_EQ(got.primitiveIndex, want.primitiveIndex);
              EXPECT_EQ(got.t, want.t);
              EXPECT_EQ(got.u, want.u);
              EXPECT_EQ(got.v, want.v);
              EXPECT_EQ(oc[k], o1[k] | o2[k]);
              counts.ties += h1[k].hit() && h2[k].hit() && h1[k].t == h2[k].t;
              counts.secondWins += secondNearer;
              counts.firstWins += h1[k].hit() && h2[k].hit() && !secondNearer;
            }
          }
        }
      }
    }
  };

  // A second top level of untransformed instances: the first one's square again (ties), a square
  // between it and the raised one (nearer than the first one's square, farther than its raised one)
  // and the square not opaque again (ties through the filter). Its pair holds the triangles of both
  // in one structure of its own, whose box tests may round otherwise than the two structures' at
  // the very ends of a ray's interval: it is checked on rays that end nowhere near a surface.
  const std::vector<float> between = {0, 0.5f, 0, 1, 0.5f, 0, 1, 0.5f, 1, 0, 0.5f, 1};
  auto betweenVertices = upload(between.data(), between.size() * 4);
  auto betweenSquare = buildBottom({triangles(betweenVertices.Get(), 4, squareIndices.Get(), 6)});
  const std::vector<D3D12_RAYTRACING_INSTANCE_DESC> untransformedDescs = {
      instance(0, 0, 0, 21, 0xff, at(plain.Get())), instance(0, 0, 0, 22, 0x02, at(betweenSquare.Get())),
      instance(0, 0, 0, 23, 0xff, at(cutOut.Get()))};
  auto untransformedUpload = upload(untransformedDescs.data(), untransformedDescs.size() * 64);
  auto untransformed = build(topInputs(untransformedUpload.Get(), 3, updatable));
  gpu.submitAndWait();
  for (ID3D12Resource* firstBuffer : {placedFirst.Get(), instancedFirst.Get()}) {
    SCOPED_TRACE(firstBuffer == placedFirst.Get() ? "placed" : "instanced");
    {
      SCOPED_TRACE("untransformed second");
      auto a = structure(firstBuffer);
      auto b = structure(untransformed.Get());
      ASSERT_TRUE(a && b);
      EXPECT_EQ(cd::pairOf(*a, *b), nullptr);
      auto pair = cd::pairOf(*a, *b);
      ASSERT_NE(pair, nullptr);
      Counts counts;
      compare(*a, *b, *pair, counts, openEnded);
      expectEveryOutcome(counts);
    }
    auto a = structure(firstBuffer);
    auto b = structure(second.Get());
    ASSERT_TRUE(a && b);
    // Combined the second time it is asked for, then kept.
    EXPECT_EQ(cd::pairOf(*a, *b), nullptr);
    auto pair = cd::pairOf(*a, *b);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(cd::pairOf(*a, *b), pair);
    Counts counts;
    compare(*a, *b, *pair, counts, rays);
    expectEveryOutcome(counts);

    // Updated in place (the square above the moved one goes to x = 3.5), the second one makes a new
    // pair; many threads ask for it and trace at once.
    secondDescs[1].Transform[0][3] = 3.5f;
    rewrite(secondUpload.Get(), secondDescs.data(), secondDescs.size() * 64);
    updateInPlace(second.Get(), secondInputs);
    b = structure(second.Get());
    std::vector<std::shared_ptr<const cd::TracePair>> asked(8);
    {
      std::vector<std::thread> threads;
      for (auto& p : asked) {
        threads.emplace_back([&] {
          for (int k = 0; k < 2 && !p; ++k) p = cd::pairOf(*a, *b);
        });
      }
      for (std::thread& t : threads) t.join();
    }
    for (const auto& p : asked) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p, asked[0]);
    }
    EXPECT_NE(asked[0], pair);
    compare(*a, *b, *asked[0], counts, rays);
    secondDescs[1].Transform[0][3] = 3.0f;
    rewrite(secondUpload.Get(), secondDescs.data(), secondDescs.size() * 64);

    // Built anew into the same buffer: a new structure, a new pair.
    second = build(secondInputs);
    gpu.submitAndWait();
    b = structure(second.Get());
    EXPECT_EQ(cd::pairOf(*a, *b), nullptr);
    pair = cd::pairOf(*a, *b);
    ASSERT_NE(pair, nullptr);
    compare(*a, *b, *pair, counts, rays);
  }

  // A first top level with placed triangles beside a transformed instance is traced apart.
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> mixed = firstDescs;
  mixed[2] = instance(0.5f, 0, 0, 13, 0x03, at(moved.Get()));
  auto mixedUpload = upload(mixed.data(), mixed.size() * 64);
  auto mixedFirst = build(topInputs(mixedUpload.Get(), 3));
  gpu.submitAndWait();
  auto a = structure(mixedFirst.Get());
  auto b = structure(second.Get());
  EXPECT_EQ(cd::pairOf(*a, *b), nullptr);
  EXPECT_EQ(cd::pairOf(*a, *b), nullptr);
  EXPECT_EQ(cd::removalFaultCount(), 0u);
}

TEST_F(AccelerationStructureTest, SixteenBitIndicesAndGeometryTransformsAreRead) {
  const std::vector<std::uint16_t> idx = {0, 1, 2, 0, 2, 3};
  auto ib = upload(idx.data(), idx.size() * 2);
  if (!squareVertices) squareVertices = upload(kSquare.data(), kSquare.size() * 4);
  const float m[12] = {2, 0, 0, 0, 0, 1, 0, -1, 0, 0, 2, 0};  // x and z doubled, y lowered by 1
  auto transform = upload(m, 48);
  auto g0 = triangles(squareVertices.Get(), 4, ib.Get(), 6);
  g0.Triangles.IndexFormat = DXGI_FORMAT_R16_UINT;
  g0.Triangles.Transform3x4 = transform->GetGPUVirtualAddress();
  auto blas = buildBottom({g0});
  const auto d = instance(0, 0, 0, 1, 0xff, blas->GetGPUVirtualAddress());
  auto descBuffer = upload(&d, 64);
  auto tlas = build(topInputs(descBuffer.Get(), 1));
  gpu.submitAndWait();
  const cd::TraceHit h = trace(tlas.Get(), down(1.5f, 1.9f));
  ASSERT_TRUE(h.hit());
  EXPECT_EQ(h.primitiveIndex, 1u);
  EXPECT_NEAR(h.t, 11.0f, 1e-5);
}

TEST_F(AccelerationStructureTest, PrebuildSizesFollowTheModelAndTheTestOverride) {
  D3D12_RAYTRACING_GEOMETRY_DESC g{};
  g.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
  g.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
  g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
  g.Triangles.IndexCount = 3 * 1000;
  g.Triangles.VertexCount = 500;
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
  in.Type = kBottom;
  in.Flags = kFastTrace;
  in.NumDescs = 1;
  in.pGeometryDescs = &g;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO a{}, b{};
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &a);
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &b);
  EXPECT_EQ(a.ResultDataMaxSizeInBytes, b.ResultDataMaxSizeInBytes);
  EXPECT_EQ(a.ResultDataMaxSizeInBytes % 256, 0u);
  EXPECT_GE(a.ResultDataMaxSizeInBytes, 1000u * 32);
  EXPECT_GT(a.ScratchDataSizeInBytes, 0u);
  g.Triangles.IndexCount *= 2;  // more triangles never need less
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &b);
  EXPECT_GT(b.ResultDataMaxSizeInBytes, a.ResultDataMaxSizeInBytes);
  EXPECT_GT(b.ScratchDataSizeInBytes, a.ScratchDataSizeInBytes);

  cd::setAccelerationSizeOverride([](const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& i,
                                     cd::AccelerationStructureSizes& s) {
    if (i.Type == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL &&
        i.pGeometryDescs[0].Triangles.IndexCount == 6000) {
      s.result = 4ull << 30;
      s.scratch = 300ull << 20;
    }
  });
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &b);
  EXPECT_EQ(b.ResultDataMaxSizeInBytes, 4ull << 30);
  EXPECT_EQ(b.ScratchDataSizeInBytes, 300ull << 20);
  g.Triangles.IndexCount = 3000;
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &b);
  EXPECT_EQ(b.ResultDataMaxSizeInBytes, a.ResultDataMaxSizeInBytes);
}

TEST_F(AccelerationStructureTest, BuildsIntoTooSmallBuffersRemoveTheDevice) {
  if (!squareVertices) {
    squareVertices = upload(kSquare.data(), kSquare.size() * 4);
    squareIndices = upload(kSquareIndices.data(), kSquareIndices.size() * 4);
  }
  const auto g = triangles(squareVertices.Get(), 4, squareIndices.Get(), 7 * 3);  // indices past the buffer
  buildBottom({g});
  gpu.submitAndWait();
  EXPECT_EQ(cd::removalFaultCount(), 1u);
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
}

}  // namespace

}  // namespace acceleration_structure_test
