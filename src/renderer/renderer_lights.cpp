// The renderer's lights and shadows: the light buffer, the viewer lights and the light overrides
// (their lists in SceneLights, renderer/scene_lights.h); emitter sampling, the area distribution of
// the emissive triangles over the visible instances in the emitter buffer, and the choice of the
// transparent-shadow kernels, the shadow-cull mode and the opaque occluder that goes with it
// (renderer/emitter_sampling.h); the shadow scenes: the instances with glass faces in a top level of
// their own for shadow rays (with bottom levels of the glass faces alone where a mesh is only partly
// glass), the opaque rest of those meshes for the opaque occluder, and the switch to the
// transparent-shadow kernels under water (renderer/shadow_scenes.h).

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "gpu/failure.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/light_overrides.h"
#include "renderer/renderer.h"
#include "scene/asset.h"

namespace {
namespace renderer_lights_local {


constexpr std::uint64_t kOccluderRestBudget = 268435456;  // 256 MiB before compaction

struct Dxr {
  ComPtr<ID3D12Device5> device;
  ComPtr<ID3D12GraphicsCommandList4> list;
};

Dxr dxrOf(Renderer& r) {
  Dxr d;
  throwIfFailed(r.device->QueryInterface(IID_PPV_ARGS(d.device.GetAddressOf())), "DXR device");
  throwIfFailed(r.commandList->QueryInterface(IID_PPV_ARGS(d.list.GetAddressOf())), "DXR command list");
  return d;
}

// One triangle geometry over a staged index buffer and the mesh's vertices in the position buffer.
D3D12_RAYTRACING_GEOMETRY_DESC meshGeometry(const Renderer& r, ID3D12Resource* indices, std::uint32_t indexCount,
                                            const MeshRange& mesh, bool opaque) {
  D3D12_RAYTRACING_GEOMETRY_DESC g{};
  g.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
  g.Flags = opaque ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
  g.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
  g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
  g.Triangles.IndexCount = indexCount;
  g.Triangles.VertexCount = mesh.vertexCount;
  g.Triangles.IndexBuffer = indices->GetGPUVirtualAddress();
  g.Triangles.VertexBuffer.StartAddress = r.sceneBuffers_.address(SceneBuffers::Geometry::positions) + 12 * std::uint64_t{mesh.firstVertex};
  g.Triangles.VertexBuffer.StrideInBytes = 12;
  return g;
}

D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS bottomInputs(const D3D12_RAYTRACING_GEOMETRY_DESC* geometry,
                                                                  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs{};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
  inputs.Flags = flags;
  inputs.NumDescs = 1;
  inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  inputs.pGeometryDescs = geometry;
  return inputs;
}

// A structure's result buffer of its prebuild size and its scratch buffer (at least 256 bytes).
struct StructureBuffers {
  ComPtr<ID3D12Resource> result;
  ComPtr<ID3D12Resource> scratch;
};
StructureBuffers structureBuffers(Renderer& r, const Dxr& dxr,
                                  const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs, const char* name,
                                  const char* scratchName) {
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO sizes{};
  dxr.device->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &sizes);
  StructureBuffers b;
  r.createBuffer(b.result, sizes.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, name);
  r.createBuffer(b.scratch, std::max<std::uint64_t>(sizes.ScratchDataSizeInBytes, 256), D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, scratchName);
  return b;
}

// Records the build into the buffers, then a UAV barrier on the result.
void recordStructureBuild(Renderer& r, const Dxr& dxr, const StructureBuffers& b,
                          const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build{};
  build.DestAccelerationStructureData = b.result->GetGPUVirtualAddress();
  build.Inputs = inputs;
  build.ScratchAccelerationStructureData = b.scratch->GetGPUVirtualAddress();
  dxr.list->BuildRaytracingAccelerationStructure(&build, 0, nullptr);
  r.uavBarrier(b.result.Get());
}

std::uint32_t meshOfInstance(const Asset& asset, std::uint32_t instance) {
  return asset.instances[instance].instanceIdAndMask & 0xFFFFFFu;
}

// The glass faces of every mesh.
std::vector<std::vector<bool>> glassFacesOf(const Asset& asset) {
  const std::vector<std::int8_t> transmits = transmissiveMaterials(asset);
  std::vector<std::vector<bool>> glass(asset.meshes.size());
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    const MeshRange& mesh = asset.meshes[m];
    glass[m].resize(mesh.triangleCount);
    for (std::uint32_t t = 0; t < mesh.triangleCount; ++t)
      glass[m][t] = needsTransparentShadow(asset, std::uint64_t{mesh.firstTriangle} + t, transmits);
  }
  return glass;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
}

// Stages the records into a new buffer, waits, and only then replaces the emitter buffer.
void uploadEmitterRecords(Renderer& r, const std::vector<EmitterRecord>& records) {
  r.resetCommandList();
  ComPtr<ID3D12Resource> buffer;
  r.uploadViaStaging(buffer, records.data(), records.size() * sizeof(EmitterRecord), "emitter records");
  r.submitAndWait();
  releaseComVector(r.uploadStaging);
  r.emitters.installBuffer(std::move(buffer));
}

}  // namespace renderer_lights_local
}  // namespace

void Renderer::rebuildLightBuffer() {
  LightBufferContents contents = lights.assemble();
  // The new buffer goes up first; a failed upload leaves the buffer in place and its figures as they were.
  ComPtr<ID3D12Resource> buffer;
  uploadViaStaging(buffer, contents.records.data(), contents.records.size() * sizeof(LightDataRecord));
  lights.installBuffer(std::move(buffer), std::move(contents));
}

void Renderer::setViewerLights(const std::vector<ViewerLight>& viewerLights, bool) {
  lights.setViewerLights(viewerLights);
}

void Renderer::setEmissionOverrideTable(std::map<std::uint32_t, std::array<float, 4>> table) {
  if (!lights.replaceEmissionScaleTable(std::move(table))) return;
  applyMaterialOverrides(std::vector<MaterialOverride>(materialOverrides_), false);
}

void applyLightOverrides(Renderer& renderer, const std::vector<LightOverride>& overrides, bool) {
  // Groups first: a bad group entry fails before anything changes.
  renderer.setEmissionOverrideTable(emissionScaleTableOf(overrides));
  renderer.lights.applyOverrides(overrides);
}

void Renderer::enableEmitterSampling(const Asset& asset, bool firstFlag, bool secondFlag, bool thirdFlag,
                                     bool fourthFlag) {
  using namespace renderer_lights_local;
  // 1. to 5. The emissive faces of every mesh in mesh slots, the instances that show them, and whether
  // the scene needs transparent shadows.
  const bool sceneNeedsTransparent = emitters.gather(asset, sceneInstances.referenceInstance());
  shadowScenes.clearGlassInstances();
  sceneInstances.clearFlags(asset.instances.size());
  for (const auto& [instance, slot] : emitters.emissiveInstances()) sceneInstances.addFlags(instance, 2);

  // 6. The distribution.
  const EmitterCdf cdf =
      emitters.distribution([this](std::uint32_t i) { return sceneInstances.current(i, accelerationScenes); }, false);

  // 7. The trace kernels: the transparent-shadow set when allowed and some face needs it.
  emitters.beginSetUp(secondFlag);
  shadowScenes.resetWater();
  const bool transparentWanted = secondFlag && sceneNeedsTransparent;
  if (transparentWanted != kernelSets_.transparentShadows()) {
    const std::filesystem::path& folder = kernelSets_.folder();
    rayPipeline = loadPipeline(folder / (transparentWanted ? "ray-shadow.dxil" : "ray.dxil"));
    if (kernelSets_.deltaPipeline())
      kernelSets_.setDeltaPipeline(
          loadPipeline(folder / (transparentWanted ? "ray-delta-shadow.dxil" : "ray-delta.dxil")));
    kernelSets_.setShadowMode(transparentWanted);
    accumulation_.dropHistory();
  }

  // 8. and 9. The shadow-cull scene and the opaque occluder.
  const std::uint32_t mode = buildShadowCullScene(asset, transparentWanted && thirdFlag, fourthFlag);
  std::uint32_t shadowWord = mode;
  if (opaqueOccluderWanted(mode, std::getenv("HALVANE_OPAQUE_OCCLUDER"), firstFlag)) {
    emitters.chooseOpaqueOccluder(true);
    updateOccluderMasks();
    buildOpaqueOccluderRest(asset);
    if (emitters.opaqueOccluderOn()) shadowWord += 16;
  } else {
    emitters.chooseOpaqueOccluder(false);
  }
  platform::writeLogLine(std::string("OPAQUE OCCLUDER on=") + (emitters.opaqueOccluderOn() ? "1" : "0"));

  // 10. to 12. Header, upload, log.
  emitters.keepHeaderWords(shadowWord, kernelSets_.transparentShadows() ? 1 : 0, firstFlag ? 1 : 0);
  const std::vector<EmitterRecord> records = emitters.records(cdf);
  uploadEmitterRecords(*this, records);
  emitters.finishSetUp();
  platform::writeLogLine("EMITTER NEE triangles=" + platform::formatUInt(records.size() - 1) +
                         " total_world_area=" + platform::formatGeneral(cdf.total) +
                         " skipped_area=" + platform::formatGeneral(cdf.skipped));
}

void Renderer::uploadEmitterHeader() {
  const EmitterCdf cdf =
      emitters.distribution([this](std::uint32_t i) { return sceneInstances.current(i, accelerationScenes); }, true);
  renderer_lights_local::uploadEmitterRecords(*this, emitters.records(cdf));
}

std::uint32_t Renderer::buildShadowCullScene(const Asset& asset, bool requested, bool reducedMeshes) {
  using namespace renderer_lights_local;
  shadowScenes.releaseStructures();
  if (!requested) {
    platform::writeLogLine("SHADOW CULL mode=0 requested=0");
    return 0;
  }
  const std::vector<std::vector<bool>> glass = glassFacesOf(asset);
  std::vector<std::uint32_t> glassCount(glass.size(), 0);
  for (std::size_t m = 0; m < glass.size(); ++m)
    glassCount[m] = static_cast<std::uint32_t>(std::count(glass[m].begin(), glass[m].end(), true));
  const std::uint32_t reference = sceneInstances.referenceInstance();
  if (reference < asset.instances.size()) {
    const std::uint32_t mesh = meshOfInstance(asset, reference);
    if (mesh < glassCount.size() && glassCount[mesh] > 0) {
      platform::writeLogLine("SHADOW CULL mode=0 moving_glass=1");
      return 0;
    }
  }

  // The bottom level each glass mesh uses for shadow rays.
  std::vector<std::uint64_t> shadowBlas(glass.size(), 0);
  std::uint64_t glassTriangles = 0;
  std::uint64_t meshTriangles = 0;
  for (std::size_t m = 0; m < glass.size(); ++m) {
    if (glassCount[m] == 0) continue;
    const MeshRange& mesh = asset.meshes[m];
    shadowBlas[m] = accelerationScenes.bottomLevel(m)->GetGPUVirtualAddress();
    if (!reducedMeshes || glassCount[m] >= mesh.triangleCount) {
      glassTriangles += mesh.triangleCount;
      meshTriangles += mesh.triangleCount;
      continue;
    }
    glassTriangles += glassCount[m];
    meshTriangles += mesh.triangleCount;
    std::vector<std::uint32_t> indices;
    indices.reserve(3 * std::size_t{glassCount[m]});
    for (std::uint32_t t = 0; t < mesh.triangleCount; ++t) {
      if (!glass[m][t]) continue;
      const std::uint64_t first = 3 * (std::uint64_t{mesh.firstTriangle} + t);
      indices.insert(indices.end(), asset.indices.begin() + static_cast<std::ptrdiff_t>(first),
                     asset.indices.begin() + static_cast<std::ptrdiff_t>(first + 3));
    }
    const Dxr dxr = dxrOf(*this);
    resetCommandList();
    ComPtr<ID3D12Resource> indexUpload;
    uploadViaStaging(indexUpload, indices.data(), indices.size() * sizeof(std::uint32_t));
    const D3D12_RAYTRACING_GEOMETRY_DESC geometry =
        meshGeometry(*this, indexUpload.Get(), static_cast<std::uint32_t>(indices.size()), mesh, true);
    const auto inputs = bottomInputs(&geometry, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE);
    StructureBuffers built = structureBuffers(*this, dxr, inputs, "shadow cull BLAS", "shadow cull BLAS scratch");
    recordStructureBuild(*this, dxr, built, inputs);
    submitAndWait();
    releaseComVector(uploadStaging);
    shadowBlas[m] = built.result->GetGPUVirtualAddress();
    shadowScenes.keepCullBlas(std::move(built.result));
  }

  std::size_t count = 0;
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    if (i == sceneInstances.referenceInstance()) continue;
    const std::uint32_t mesh = meshOfInstance(asset, static_cast<std::uint32_t>(i));
    if (mesh >= glassCount.size() || glassCount[mesh] == 0) continue;
    shadowScenes.addGlassInstance(static_cast<std::uint32_t>(i), shadowBlas[mesh]);
    sceneInstances.addFlags(i, 1);
    ++count;
  }
  if (count == 0) {
    platform::writeLogLine("SHADOW CULL mode=2 instances=0");
    return 2;
  }
  rebuildShadowGlassScene();
  platform::writeLogLine("SHADOW CULL mode=1 instances=" + platform::formatUInt(count) +
                         " triangles=" + platform::formatUInt(glassTriangles) +
                         " original_triangles=" + platform::formatUInt(meshTriangles));
  return 1;
}

void Renderer::rebuildShadowGlassScene() {
  using namespace renderer_lights_local;
  const ShadowScenes::GlassInstances& glassInstances = shadowScenes.shadowGlassInstances();
  if (shadowScenes.viewerInWater() || glassInstances.empty()) {
    shadowScenes.dropGlassTlas();
    return;
  }
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  const auto entry = [](const D3D12_RAYTRACING_INSTANCE_DESC& d, std::uint32_t instance, std::uint32_t mask,
                        std::uint64_t blas) {
    D3D12_RAYTRACING_INSTANCE_DESC out = d;
    out.InstanceID = instance & 0xFFFFFFu;
    out.InstanceMask = mask;
    out.AccelerationStructure = blas;
    return out;
  };
  for (const auto& [instance, blas] : glassInstances) {
    const D3D12_RAYTRACING_INSTANCE_DESC d = sceneInstances.current(instance, accelerationScenes);
    if (d.InstanceMask != 0)
      descs.push_back(entry(d, instance, emitters.opaqueOccluderOn() ? 0x01u : d.InstanceMask, blas));
  }
  for (const ShadowScenes::OccluderRestInstance& rest : shadowScenes.occluderRestInstances()) {
    const D3D12_RAYTRACING_INSTANCE_DESC d = sceneInstances.current(rest.instance, accelerationScenes);
    if (d.InstanceMask != 0 && d.AccelerationStructure == rest.builtBlas)
      descs.push_back(entry(d, rest.instance, 0x02u, rest.restBlas));
  }
  if (descs.empty()) {
    const auto& [instance, blas] = glassInstances.front();
    descs.push_back(entry(sceneInstances.current(instance, accelerationScenes), instance, 0, blas));
  }
  const Dxr dxr = dxrOf(*this);
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs{};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  inputs.NumDescs = static_cast<UINT>(descs.size());
  inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  StructureBuffers built = structureBuffers(*this, dxr, inputs, "shadow glass TLAS", "shadow glass TLAS scratch");
  resetCommandList();
  ComPtr<ID3D12Resource> descBuffer;
  uploadViaStaging(descBuffer, descs.data(), descs.size() * sizeof(D3D12_RAYTRACING_INSTANCE_DESC),
                   "shadow glass TLAS instance descs");
  inputs.InstanceDescs = descBuffer->GetGPUVirtualAddress();
  recordStructureBuild(*this, dxr, built, inputs);
  submitAndWait();
  releaseComVector(uploadStaging);
  shadowScenes.installGlassTlas(std::move(built.result));
}

void Renderer::buildOpaqueOccluderRest(const Asset& asset) {
  using namespace renderer_lights_local;
  shadowScenes.releaseOccluderRest();
  const char* restSwitch = std::getenv("HALVANE_OPAQUE_OCCLUDER_REST");
  if (restSwitch && restSwitch[0] == '0' && std::strlen(restSwitch) <= 3) {
    platform::writeLogLine("OPAQUE OCCLUDER rest=off");
    return;
  }
  const auto start = platform::steadyNow();

  // Candidates: meshes of the shadow glass instances that are not glass throughout, with their glass
  // faces made degenerate.
  struct Candidate {
    std::uint32_t mesh;
    std::vector<std::uint32_t> indices;
    bool cutout = false;
    ComPtr<ID3D12Resource> indexBuffer;
    D3D12_RAYTRACING_GEOMETRY_DESC geometry{};
    std::uint64_t resultSize = 0;
    std::uint64_t scratchSize = 0;
    ComPtr<ID3D12Resource> result;
  };
  const std::vector<std::vector<bool>> glass = glassFacesOf(asset);
  std::vector<std::int64_t> candidateOf(asset.meshes.size(), -2);  // -2 not seen, -1 all glass
  std::vector<Candidate> candidates;
  for (const auto& [instance, blas] : shadowScenes.shadowGlassInstances()) {
    const std::uint32_t m = meshOfInstance(asset, instance);
    if (m >= candidateOf.size() || candidateOf[m] != -2) continue;
    const MeshRange& mesh = asset.meshes[m];
    Candidate c;
    c.mesh = m;
    const std::uint64_t first = 3 * std::uint64_t{mesh.firstTriangle};
    c.indices.assign(asset.indices.begin() + static_cast<std::ptrdiff_t>(first),
                     asset.indices.begin() + static_cast<std::ptrdiff_t>(first + 3 * std::uint64_t{mesh.triangleCount}));
    bool anyOpaqueFace = false;
    c.cutout = asset.faceCutouts.anyCuts(asset.faceRecords,
                                         std::span<const std::uint32_t>(asset.faceColours.data(), asset.faceColours.size()),
                                         mesh.firstTriangle, std::uint64_t{mesh.firstTriangle} + mesh.triangleCount);
    for (std::uint32_t t = 0; t < mesh.triangleCount; ++t) {
      if (glass[m][t]) {
        c.indices[3 * t + 1] = c.indices[3 * t];
        c.indices[3 * t + 2] = c.indices[3 * t];
      } else {
        anyOpaqueFace = true;
      }
    }
    if (!anyOpaqueFace) {
      candidateOf[m] = -1;
      continue;
    }
    candidateOf[m] = static_cast<std::int64_t>(candidates.size());
    candidates.push_back(std::move(c));
  }

  const Dxr dxr = dxrOf(*this);
  const auto flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION |
                     D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  std::uint64_t uncompacted = 0;
  resetCommandList();
  for (Candidate& c : candidates) {
    uploadViaStaging(c.indexBuffer, c.indices.data(), c.indices.size() * sizeof(std::uint32_t), "occluder rest indices");
    c.geometry = meshGeometry(*this, c.indexBuffer.Get(), static_cast<std::uint32_t>(c.indices.size()),
                              asset.meshes[c.mesh], !c.cutout);
    const auto inputs = bottomInputs(&c.geometry, flags);
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO sizes{};
    dxr.device->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &sizes);
    c.resultSize = sizes.ResultDataMaxSizeInBytes;
    c.scratchSize = sizes.ScratchDataSizeInBytes;
    uncompacted += c.resultSize;
  }
  submitAndWait();
  releaseComVector(uploadStaging);
  if (candidates.empty() || uncompacted > kOccluderRestBudget) {
    platform::writeLogLine("OPAQUE OCCLUDER rest meshes=0 candidates=" + platform::formatUInt(candidates.size()) +
                           " uncompacted_mb=" + platform::formatUInt(uncompacted >> 20) +
                           (uncompacted > kOccluderRestBudget ? " skipped=budget" : ""));
    return;
  }

  // Build with compacted sizes, read the sizes back, compact where it saves memory.
  const std::uint64_t sizeBytes = 8 * std::uint64_t{candidates.size()};
  ComPtr<ID3D12Resource> compactedSizes;
  ComPtr<ID3D12Resource> compactedReadback;
  createCompactedSizeBuffers(sizeBytes, "occluder rest", compactedSizes, compactedReadback);
  resetCommandList();
  std::vector<ComPtr<ID3D12Resource>> scratch;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Candidate& c = candidates[k];
    ComPtr<ID3D12Resource> s;
    createBuffer(c.result, c.resultSize, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE,
                 true, "occluder rest BLAS");
    createBuffer(s, std::max<std::uint64_t>(c.scratchSize, 256), D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "occluder rest BLAS scratch");
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build{};
    build.DestAccelerationStructureData = c.result->GetGPUVirtualAddress();
    build.Inputs = bottomInputs(&c.geometry, flags);
    build.ScratchAccelerationStructureData = s->GetGPUVirtualAddress();
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC post{
        compactedSizes->GetGPUVirtualAddress() + 8 * k, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE};
    dxr.list->BuildRaytracingAccelerationStructure(&build, 1, &post);
    scratch.push_back(std::move(s));
  }
  uavBarrier(nullptr);
  transitionResource(compactedSizes.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(compactedReadback.Get(), 0, compactedSizes.Get(), 0, sizeBytes);
  submitAndWait();
  releaseComVector(uploadStaging);
  releaseComVector(scratch);
  for (Candidate& c : candidates) c.indexBuffer.Reset();

  std::vector<std::uint64_t> compacted(candidates.size());
  void* mapped = nullptr;
  throwIfFailed(compactedReadback->Map(0, nullptr, &mapped), "Occluder rest compacted size readback");
  std::memcpy(compacted.data(), mapped, sizeBytes);
  const D3D12_RANGE nothingWritten{0, 0};
  compactedReadback->Unmap(0, &nothingWritten);
  resetCommandList();
  std::vector<ComPtr<ID3D12Resource>> kept(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Candidate& c = candidates[k];
    if (compacted[k] > 0 && compacted[k] < c.result->GetDesc().Width) {
      createBuffer(kept[k], compacted[k], D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE,
                   true, "occluder rest BLAS (compacted)");
      dxr.list->CopyRaytracingAccelerationStructure(kept[k]->GetGPUVirtualAddress(), c.result->GetGPUVirtualAddress(),
                                                    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
    }
  }
  uavBarrier(nullptr);
  submitAndWait();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (!kept[k]) kept[k] = candidates[k].result;
    candidates[k].result.Reset();
    shadowScenes.keepOccluderRestBlas(kept[k]);
  }
  for (const auto& [instance, blas] : shadowScenes.shadowGlassInstances()) {
    const std::uint32_t m = meshOfInstance(asset, instance);
    if (m >= candidateOf.size() || candidateOf[m] < 0) continue;
    ID3D12Resource* rest = shadowScenes.occluderRestBlasList()[static_cast<std::size_t>(candidateOf[m])].Get();
    shadowScenes.addOccluderRestInstance(
        {instance, rest->GetGPUVirtualAddress(), sceneInstances.current(instance, accelerationScenes).AccelerationStructure});
  }
  rebuildShadowGlassScene();
  platform::writeLogLine("OPAQUE OCCLUDER rest meshes=" + platform::formatUInt(candidates.size()) +
                         " instances=" + platform::formatUInt(shadowScenes.occluderRestInstances().size()) +
                         " uncompacted_mb=" + platform::formatUInt(uncompacted >> 20) +
                         " mb=" + platform::formatUInt(shadowScenes.occluderRestBytes() >> 20) +
                         " ms=" + platform::formatGeneral(millisecondsSince(start)));
}

void Renderer::setViewerWaterShadows(bool inWater) {
  if (!shadowScenes.setViewerInWater(inWater)) return;
  platform::writeLogLine(std::string("WATER SHADOWS viewer=") + (inWater ? "1" : "0") +
                         " transparent_mode=" + (kernelSets_.transparentShadows() ? "1" : "0") +
                         " allowed=" + (emitters.transparentShadowsAllowed() ? "1" : "0"));
  if (inWater) {
    if (shadowScenes.dropGlassTlas()) platform::writeLogLine("SHADOW CULL off reason=viewer-water");
    if (!kernelSets_.transparentShadows() && emitters.transparentShadowsAllowed() && emitters.buffer()) {
      std::vector<std::filesystem::path> kernels = {
          kernelSets_.resolved(kernelSets_.folder() / "ray-shadow.dxil")};
      if (kernelSets_.deltaPipeline())
        kernels.push_back(kernelSets_.resolved(kernelSets_.folder() / "ray-delta-shadow.dxil"));
      gpu::PipelineRegistry::enqueue(kernels, 2, 0);
      shadowScenes.requestWaterKernels();
    }
    return;
  }
  if (shadowScenes.waterShadowKernelsOn()) {
    selectShadowKernels(false);
    emitters.leaveWaterKernels();
    uploadEmitterHeader();
    shadowScenes.waterKernelsSwitchedOff();
    accumulation_.dropHistory();
  }
  if (!shadowScenes.shadowGlassInstances().empty()) rebuildShadowGlassScene();
}

void Renderer::updateWaterShadowKernels() {
  if (!shadowScenes.waterShadowSwitchPending()) return;
  if (!request_.highQualityFrame && !isPipelineReady(kernelSets_.folder() / "ray-shadow.dxil")) return;
  if (kernelSets_.deltaPipeline() && !isPipelineReady(kernelSets_.folder() / "ray-delta-shadow.dxil")) return;
  shadowScenes.takeWaterSwitch();
  emitters.enterWaterKernels();
  selectShadowKernels(true);
  uploadEmitterHeader();
  shadowScenes.waterKernelsSwitchedOn();
  accumulation_.requestRestart(true);
  platform::writeLogLine("WATER SHADOWS switched transparent kernels on");
}

void Renderer::selectShadowKernels(bool transparent) {
  const std::filesystem::path& folder = kernelSets_.folder();
  rayPipeline = loadPipeline(folder / (transparent ? "ray-shadow.dxil" : "ray.dxil"));
  if (kernelSets_.deltaPipeline())
    kernelSets_.setDeltaPipeline(loadPipeline(folder / (transparent ? "ray-delta-shadow.dxil" : "ray-delta.dxil")));
  kernelSets_.clearFeatureSlots();
  kernelSets_.setShadowMode(transparent);
}
