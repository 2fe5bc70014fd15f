// The scene's acceleration structures: one bottom level per mesh and the static and dynamic top levels.

#include <algorithm>
#include <cstring>
#include <execution>
#include <numeric>

#include "gpu/failure.h"
#include "renderer/renderer.h"
#include "scene/asset.h"

namespace {

// True when no face of the mesh carries the alpha-cutout bit (bit 30 of its fourth face word).
bool meshIsOpaque(const Asset& asset, const MeshRange& mesh) {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{mesh.firstTriangle} + mesh.triangleCount,
                                                    asset.faceRecords.size() / 4);
  for (std::uint64_t t = mesh.firstTriangle; t < end; ++t) {
    if (asset.faceRecords[4 * t + 3] & (1u << 30)) return false;
  }
  return true;
}

D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS topLevelInputs(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags,
                                                                    UINT count, D3D12_GPU_VIRTUAL_ADDRESS descs) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs{};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  inputs.Flags = flags;
  inputs.NumDescs = count;
  inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  inputs.InstanceDescs = descs;
  return inputs;
}

}  // namespace

void Renderer::buildBottomLevel(const Asset& asset) {
  ComPtr<ID3D12Device5> device5;
  ComPtr<ID3D12GraphicsCommandList4> list4;
  throwIfFailed(device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "DXR device");
  throwIfFailed(commandList->QueryInterface(IID_PPV_ARGS(list4.GetAddressOf())), "DXR command list");
  std::vector<std::uint8_t> opaque(asset.meshes.size());
  std::vector<std::size_t> order(asset.meshes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::for_each(std::execution::par, order.begin(), order.end(),
                [&](std::size_t m) { opaque[m] = meshIsOpaque(asset, asset.meshes[m]) ? 1 : 0; });
  sceneBuildTimingMark(sceneBuildMark, "opaque-flags");

  resetCommandList();
  std::vector<ComPtr<ID3D12Resource>> scratch;
  blasList.clear();
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    const MeshRange& mesh = asset.meshes[m];
    D3D12_RAYTRACING_GEOMETRY_DESC geometry{};
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    geometry.Flags = opaque[m] ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
    geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
    geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    geometry.Triangles.IndexCount = 3 * mesh.triangleCount;
    geometry.Triangles.VertexCount = mesh.vertexCount;
    geometry.Triangles.IndexBuffer = triangleIndexBuffer->GetGPUVirtualAddress() + 12 * std::uint64_t{mesh.firstTriangle};
    geometry.Triangles.VertexBuffer.StartAddress = vertexPositionBuffer->GetGPUVirtualAddress() + 12 * std::uint64_t{mesh.firstVertex};
    geometry.Triangles.VertexBuffer.StrideInBytes = 12;
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs{};
    inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
    inputs.NumDescs = 1;
    inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    inputs.pGeometryDescs = &geometry;
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO sizes{};
    device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &sizes);
    const std::string name = "BLAS mesh " + std::to_string(m);
    ComPtr<ID3D12Resource> blas;
    ComPtr<ID3D12Resource> blasScratch;
    createBuffer(blas, sizes.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, name.c_str());
    createBuffer(blasScratch, std::max<std::uint64_t>(sizes.ScratchDataSizeInBytes, 256), D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, (name + " scratch").c_str());
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build{};
    build.DestAccelerationStructureData = blas->GetGPUVirtualAddress();
    build.Inputs = inputs;
    build.ScratchAccelerationStructureData = blasScratch->GetGPUVirtualAddress();
    list4->BuildRaytracingAccelerationStructure(&build, 0, nullptr);
    blasList.push_back(std::move(blas));
    scratch.push_back(std::move(blasScratch));
  }
  uavBarrier(nullptr);
  submitAndWait();
  releaseComVector(scratch);
  sceneBuildTimingMark(sceneBuildMark, "blas");
}

void Renderer::buildTopLevel() {
  ComPtr<ID3D12Device5> device5;
  ComPtr<ID3D12GraphicsCommandList4> list4;
  throwIfFailed(device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "DXR device");
  throwIfFailed(commandList->QueryInterface(IID_PPV_ARGS(list4.GetAddressOf())), "DXR command list");
  D3D12_RAYTRACING_INSTANCE_DESC reference{};
  if (referenceInstance < instanceDescs.size()) reference = instanceDescs[referenceInstance];
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> staticList;
  staticList.reserve(instanceDescs.size());
  for (std::size_t i = 0; i < instanceDescs.size(); ++i) {
    if (i != referenceInstance) staticList.push_back(instanceDescs[i]);
  }
  if (staticList.empty()) {
    staticList.push_back(reference);
    staticList.back().InstanceMask = 0;
  }

  // The static top level.
  resetCommandList();
  ComPtr<ID3D12Resource> staticDescs;
  uploadViaStaging(staticDescs, staticList.data(), staticList.size() * sizeof(D3D12_RAYTRACING_INSTANCE_DESC),
                   "static TLAS instance descs");
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs =
      topLevelInputs(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE,
                     static_cast<UINT>(staticList.size()), staticDescs->GetGPUVirtualAddress());
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO sizes{};
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &sizes);
  ComPtr<ID3D12Resource> staticScratch;
  createBuffer(staticTlas, sizes.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "static TLAS");
  createBuffer(staticScratch, std::max<std::uint64_t>(sizes.ScratchDataSizeInBytes, 256), D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "static TLAS scratch");
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build{};
  build.DestAccelerationStructureData = staticTlas->GetGPUVirtualAddress();
  build.Inputs = inputs;
  build.ScratchAccelerationStructureData = staticScratch->GetGPUVirtualAddress();
  list4->BuildRaytracingAccelerationStructure(&build, 0, nullptr);
  uavBarrier(staticTlas.Get());
  submitAndWait();
  releaseComVector(uploadStaging);
  sceneBuildTimingMark(sceneBuildMark, "static-tlas");

  // The dynamic top level: the reference instance.
  createBuffer(dynamicDescBuffer, sizeof(D3D12_RAYTRACING_INSTANCE_DESC), D3D12_HEAP_TYPE_UPLOAD,
               D3D12_RESOURCE_STATE_GENERIC_READ, false, "dynamic TLAS instance descs");
  void* mapped = nullptr;
  throwIfFailed(dynamicDescBuffer->Map(0, nullptr, &mapped), "Moving instance upload");
  std::memcpy(mapped, &reference, sizeof(reference));
  dynamicDescBuffer->Unmap(0, nullptr);
  inputs = topLevelInputs(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE |
                              D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE,
                          1, dynamicDescBuffer->GetGPUVirtualAddress());
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &sizes);
  createBuffer(dynamicTlas, sizes.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS");
  createBuffer(dynamicTlasScratch,
               std::max<std::uint64_t>({sizes.ScratchDataSizeInBytes, sizes.UpdateScratchDataSizeInBytes, 256}),
               D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch");
  resetCommandList();
  build.DestAccelerationStructureData = dynamicTlas->GetGPUVirtualAddress();
  build.Inputs = inputs;
  build.ScratchAccelerationStructureData = dynamicTlasScratch->GetGPUVirtualAddress();
  list4->BuildRaytracingAccelerationStructure(&build, 0, nullptr);
  uavBarrier(dynamicTlas.Get());
  submitAndWait();
  sceneBuildTimingMark(sceneBuildMark, "top");
}

D3D12_RAYTRACING_INSTANCE_DESC Renderer::instanceDesc(std::uint32_t index) const { return instanceDescs.at(index); }
