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
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "denoise/dlss_feature.h"
#include "documents/lighting_settings.h"
#include "gpu/failure.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/light_overrides.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "renderer/sky_key.h"
#include "renderer/sky_parameters.h"
#include "scene/asset.h"

namespace {
namespace renderer_lights_local {

// Compared with the sum of the uncompacted result sizes of all candidates; a sum of exactly this
// size still passes.
constexpr std::uint64_t kOccluderRestBudget = 268435456;  // 256 MiB before compaction

// The ray tracing interfaces of the renderer's own device and command list, not new objects: what
// is recorded through list lands in the same list as commandList's commands, and resetCommandList
// and submitAndWait apply to both.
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
  // Opaque geometry is hit without an any-hit call. Without the flag the kernels get to decide on
  // a hit, which cut-out faces need.
  g.Flags = opaque ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
  g.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
  g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
  g.Triangles.IndexCount = indexCount;
  g.Triangles.VertexCount = mesh.vertexCount;
  g.Triangles.IndexBuffer = indices->GetGPUVirtualAddress();
  // The vertex address starts at the mesh's first vertex, so the indices must count from there and
  // not from the start of the scene's positions. A mesh whose first vertex is 100 starts 1200
  // bytes in, at three 4-byte floats a vertex.
  g.Triangles.VertexBuffer.StartAddress = r.sceneBuffers_.address(SceneBuffers::Geometry::positions) + 12 * std::uint64_t{mesh.firstVertex};
  g.Triangles.VertexBuffer.StrideInBytes = 12;
  return g;
}

// The result keeps the geometry pointer and does not copy the description, so the description must
// stay at its address until the sizes are queried and the build is recorded.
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
  // The driver gives upper bounds for these inputs, so the build must be recorded with the same
  // inputs as the query; a larger geometry or other flags could outgrow the buffers.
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

// The low 24 bits hold the mesh and the high 8 bits the mask: 0xFF000007 is mesh 7. The instance
// index must be in range; callers compare the returned mesh with the size of their own tables
// before using it.
std::uint32_t meshOfInstance(const Asset& asset, std::uint32_t instance) {
  return asset.instances[instance].instanceIdAndMask & 0xFFFFFFu;
}

// The glass faces of every mesh.
std::vector<std::vector<bool>> glassFacesOf(const Asset& asset) {
  // Worked out once for the whole asset, since the test below runs for every triangle.
  const std::vector<std::int8_t> transmits = transmissiveMaterials(asset);
  std::vector<std::vector<bool>> glass(asset.meshes.size());
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    const MeshRange& mesh = asset.meshes[m];
    glass[m].resize(mesh.triangleCount);
    // The inner index counts from the mesh's first triangle, the test wants the scene's number: in
    // a mesh that starts at triangle 100, entry 5 describes triangle 105.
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
  // The staging memory is the source of the recorded copy, so it can go only after the wait.
  releaseComVector(r.uploadStaging);
  r.emitters.installBuffer(std::move(buffer));
}

}  // namespace renderer_lights_local
}  // namespace

// Neither opens nor submits the command list, in contrast to uploadEmitterRecords; both are left
// to the caller, together with the wait before the staging memory is released.
void Renderer::rebuildLightBuffer() {
  LightBufferContents contents = lights.assemble();
  // The new buffer goes up first; a failed upload leaves the buffer in place and its figures as they were.
  ComPtr<ID3D12Resource> buffer;
  uploadViaStaging(buffer, contents.records.data(), contents.records.size() * sizeof(LightDataRecord));
  lights.installBuffer(std::move(buffer), std::move(contents));
}

// Hands the list to the light store and stops there: the light buffer is not rebuilt by this call.
// The second parameter is ignored.
void Renderer::setViewerLights(const std::vector<ViewerLight>& viewerLights, bool) {
  lights.setViewerLights(viewerLights);
}

void Renderer::setEmissionOverrideTable(std::map<std::uint32_t, std::array<float, 4>> table) {
  // An unchanged table ends here, which spares the material overrides a needless second
  // application.
  if (!lights.replaceEmissionScaleTable(std::move(table))) return;
  // Emission scales take effect through the materials, so the current overrides are applied again.
  // They are passed as a copy so that the call does not read from the member while it may be
  // replacing it.
  applyMaterialOverrides(std::vector<MaterialOverride>(materialOverrides_), false);
}

void applyLightOverrides(Renderer& renderer, const std::vector<LightOverride>& overrides, bool) {
  // Groups first: a bad group entry fails before anything changes.
  renderer.setEmissionOverrideTable(emissionScaleTableOf(overrides));
  renderer.lights.applyOverrides(overrides);
}

// Sets up emitter sampling for a scene. firstFlag feeds the occluder choice and a header word,
// secondFlag allows transparent shadows, thirdFlag asks for the shadow-cull scene, and fourthFlag
// lets it use bottom levels of the glass faces alone. The steps build on one another: the kernel
// set decides the cull mode, that mode the occluder, and all three go into the header uploaded
// last.
void Renderer::enableEmitterSampling(const Asset& asset, bool firstFlag, bool secondFlag, bool thirdFlag,
                                     bool fourthFlag) {
  using namespace renderer_lights_local;
  // 1. to 5. The emissive faces of every mesh in mesh slots, the instances that show them, and whether
  // the scene needs transparent shadows.
  const bool sceneNeedsTransparent = emitters.gather(asset, sceneInstances.referenceInstance());
  // Glass instances and instance flags from the previous set-up are dropped first, because the
  // steps below add to them and would otherwise mix two scenes.
  shadowScenes.clearGlassInstances();
  sceneInstances.clearFlags(asset.instances.size());
  // Flag 2 marks instances that show emissive faces; buildShadowCullScene adds flag 1 for those
  // with glass, so an instance can carry both.
  for (const auto& [instance, slot] : emitters.emissiveInstances()) sceneInstances.addFlags(instance, 2);

  // 6. The distribution.
  const EmitterCdf cdf =
      emitters.distribution([this](std::uint32_t i) { return sceneInstances.current(i, accelerationScenes); }, false);

  // 7. The trace kernels: the transparent-shadow set when allowed and some face needs it.
  emitters.beginSetUp(secondFlag);
  shadowScenes.resetWater();
  const bool transparentWanted = secondFlag && sceneNeedsTransparent;
  // Kernels are loaded again only when the mode really changes. An unchanged mode also keeps the
  // accumulated history, which would otherwise be dropped because it was traced with the other
  // kernels.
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
    // The choice has to be made before the rest is built, since rebuildShadowGlassScene reads it
    // to pick the instance masks.
    emitters.chooseOpaqueOccluder(true);
    updateOccluderMasks();
    buildOpaqueOccluderRest(asset);
    // The cull mode takes 0 to 2, so adding 16 leaves it readable: mode 1 with the occluder on
    // gives 17.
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
  // One record is the header, hence the subtraction: a scene without emissive triangles has a
  // single record and logs 0.
  platform::writeLogLine("EMITTER NEE triangles=" + platform::formatUInt(records.size() - 1) +
                         " total_world_area=" + platform::formatGeneral(cdf.total) +
                         " skipped_area=" + platform::formatGeneral(cdf.skipped));
}

// Despite its short purpose this sends the whole buffer again: the distribution is computed from
// the current instances and uploaded with the header. The water switch calls it after changing the
// emitters' kernel state, which the header reflects. It resets the command list and waits for the
// GPU, so the list must not hold unsent work.
void Renderer::uploadEmitterHeader() {
  const EmitterCdf cdf =
      emitters.distribution([this](std::uint32_t i) { return sceneInstances.current(i, accelerationScenes); }, true);
  renderer_lights_local::uploadEmitterRecords(*this, emitters.records(cdf));
}

// Returns the cull mode: 0 when no cull scene is used, 1 when a top level of the glass instances
// was built, 2 when it was asked for but no instance shows glass. Structures of an earlier call
// are released first, even when the answer is 0. The method opens and submits the command list
// itself.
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
  // The loop over the instances below leaves out the reference instance. If that one had glass,
  // its shadows would be lost from the cull scene, so the whole scene is given up instead. An
  // index past the end means there is no such instance.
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
    // The default is the mesh's ordinary bottom level, which needs no new memory. It is kept when
    // reduction is off or every face is glass, since a reduced copy would hold the same triangles.
    shadowBlas[m] = accelerationScenes.bottomLevel(m)->GetGPUVirtualAddress();
    if (!reducedMeshes || glassCount[m] >= mesh.triangleCount) {
      glassTriangles += mesh.triangleCount;
      meshTriangles += mesh.triangleCount;
      continue;
    }
    // The two sums show what the reduction saves: a mesh of 1000 triangles with 40 of glass adds
    // 40 here and 1000 to the other, and its index list has 120 entries.
    glassTriangles += glassCount[m];
    meshTriangles += mesh.triangleCount;
    std::vector<std::uint32_t> indices;
    indices.reserve(3 * std::size_t{glassCount[m]});
    // The glass faces are packed together, so a hit in this structure reports its place among the
    // glass faces and not the mesh's own triangle number.
    for (std::uint32_t t = 0; t < mesh.triangleCount; ++t) {
      if (!glass[m][t]) continue;
      // Three indices a triangle: triangle 5 of a mesh that starts at triangle 100 has its indices
      // at 315 to 317.
      const std::uint64_t first = 3 * (std::uint64_t{mesh.firstTriangle} + t);
      indices.insert(indices.end(), asset.indices.begin() + static_cast<std::ptrdiff_t>(first),
                     asset.indices.begin() + static_cast<std::ptrdiff_t>(first + 3));
    }
    const Dxr dxr = dxrOf(*this);
    // Every reduced mesh gets its own list and its own wait. The index and scratch buffers are
    // locals of this pass through the loop, and the wait is what allows them to be freed at its
    // end.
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
    // The address is taken before the move empties the pointer. shadowScenes then owns the buffer
    // and must keep it as long as the top level refers to the address.
    shadowBlas[m] = built.result->GetGPUVirtualAddress();
    shadowScenes.keepCullBlas(std::move(built.result));
  }

  std::size_t count = 0;
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    if (i == sceneInstances.referenceInstance()) continue;
    const std::uint32_t mesh = meshOfInstance(asset, static_cast<std::uint32_t>(i));
    // Instances of the same mesh share its one bottom level; a mesh number outside the table is
    // passed over.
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

// Builds the glass top level anew from the present transforms and masks, so it has to run again
// after these change. It submits and waits on its own, which means the caller's list must already
// be sent. Nothing is built while the viewer is in water or when there are no glass instances; the
// old structure is then dropped.
void Renderer::rebuildShadowGlassScene() {
  using namespace renderer_lights_local;
  const ShadowScenes::GlassInstances& glassInstances = shadowScenes.shadowGlassInstances();
  if (shadowScenes.viewerInWater() || glassInstances.empty()) {
    shadowScenes.dropGlassTlas();
    return;
  }
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  // Keeps the transform and the remaining fields of the instance's current description and
  // replaces three: the ID becomes the instance index in 24 bits, and the mask and the bottom
  // level are those of the shadow scene.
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
    // Hidden instances have mask 0 and are left out. With the opaque occluder on, glass gets mask
    // 1 and the opaque rest below gets mask 2, so a ray picks either group or both through its own
    // mask; otherwise the instance keeps its mask.
    if (d.InstanceMask != 0)
      descs.push_back(entry(d, instance, emitters.opaqueOccluderOn() ? 0x01u : d.InstanceMask, blas));
  }
  for (const ShadowScenes::OccluderRestInstance& rest : shadowScenes.occluderRestInstances()) {
    const D3D12_RAYTRACING_INSTANCE_DESC d = sceneInstances.current(rest.instance, accelerationScenes);
    // The rest was made from one particular bottom level. If the instance uses another by now, its
    // faces may differ, so the rest is left out.
    if (d.InstanceMask != 0 && d.AccelerationStructure == rest.builtBlas)
      descs.push_back(entry(d, rest.instance, 0x02u, rest.restBlas));
  }
  // With everything hidden, one instance stays in with mask 0. No ray can hit it, because the
  // masks are combined with AND, and the top level still has an entry to be built from.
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
  // The sizes depend on the number of instances and the flags, so they can be asked for before the
  // descriptions are uploaded; their address is filled in below, ahead of the build.
  StructureBuffers built = structureBuffers(*this, dxr, inputs, "shadow glass TLAS", "shadow glass TLAS scratch");
  resetCommandList();
  ComPtr<ID3D12Resource> descBuffer;
  uploadViaStaging(descBuffer, descs.data(), descs.size() * sizeof(D3D12_RAYTRACING_INSTANCE_DESC),
                   "shadow glass TLAS instance descs");
  inputs.InstanceDescs = descBuffer->GetGPUVirtualAddress();
  recordStructureBuild(*this, dxr, built, inputs);
  submitAndWait();
  releaseComVector(uploadStaging);
  // Installed after the wait, so the previous top level stays in place until the new one is
  // complete.
  shadowScenes.installGlassTlas(std::move(built.result));
}

// Gives each partly glass mesh a second bottom level in which its opaque faces alone can be hit.
// It works in three submissions: upload the indices and ask for sizes, build and read back the
// compacted sizes, then compact. The glass instances must be registered beforehand. On an early
// return there are no rest instances.
void Renderer::buildOpaqueOccluderRest(const Asset& asset) {
  using namespace renderer_lights_local;
  shadowScenes.releaseOccluderRest();
  const char* restSwitch = std::getenv("HALVANE_OPAQUE_OCCLUDER_REST");
  // Off for a value that starts with 0 and has at most three characters: "0" and "0.0" switch it
  // off, "0.00" does not. Unset leaves it on.
  if (restSwitch && restSwitch[0] == '0' && std::strlen(restSwitch) <= 3) {
    platform::writeLogLine("OPAQUE OCCLUDER rest=off");
    return;
  }
  const auto start = platform::steadyNow();

  // Candidates: meshes of the shadow glass instances that are not glass throughout, with their glass
  // faces made degenerate.
  struct Candidate {
    // The plain fields are filled in the order of the steps below. geometry holds the GPU address
    // of indexBuffer, so that buffer must live until the build has run.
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
  // A value of 0 or more is the mesh's place in candidates, and later its place in the list of
  // kept bottom levels.
  std::vector<std::int64_t> candidateOf(asset.meshes.size(), -2);  // -2 not seen, -1 all glass
  std::vector<Candidate> candidates;
  for (const auto& [instance, blas] : shadowScenes.shadowGlassInstances()) {
    const std::uint32_t m = meshOfInstance(asset, instance);
    // Many instances can show one mesh; the first one decides and the others stop here.
    if (m >= candidateOf.size() || candidateOf[m] != -2) continue;
    const MeshRange& mesh = asset.meshes[m];
    Candidate c;
    c.mesh = m;
    const std::uint64_t first = 3 * std::uint64_t{mesh.firstTriangle};
    c.indices.assign(asset.indices.begin() + static_cast<std::ptrdiff_t>(first),
                     asset.indices.begin() + static_cast<std::ptrdiff_t>(first + 3 * std::uint64_t{mesh.triangleCount}));
    bool anyOpaqueFace = false;
    // Noted for the whole mesh, because its single geometry has one opaque flag: one cut-out face
    // makes all of them non-opaque.
    c.cutout = asset.faceCutouts.anyCuts(asset.faceRecords,
                                         std::span<const std::uint32_t>(asset.faceColours.data(), asset.faceColours.size()),
                                         mesh.firstTriangle, std::uint64_t{mesh.firstTriangle} + mesh.triangleCount);
    for (std::uint32_t t = 0; t < mesh.triangleCount; ++t) {
      if (glass[m][t]) {
        // All three corners become the first one, so the face has no area and cannot be hit.
        // Unlike removal, this keeps the triangle count, and a hit still reports the mesh's own
        // triangle number.
        c.indices[3 * t + 1] = c.indices[3 * t];
        c.indices[3 * t + 2] = c.indices[3 * t];
      } else {
        anyOpaqueFace = true;
      }
    }
    // A mesh of glass throughout has no opaque rest; its index copy is discarded and its instances
    // are skipped later.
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
  // Asks for all sizes before any result buffer is created, so that the budget can refuse the
  // whole set without allocating it.
  for (Candidate& c : candidates) {
    uploadViaStaging(c.indexBuffer, c.indices.data(), c.indices.size() * sizeof(std::uint32_t), "occluder rest indices");
    c.geometry = meshGeometry(*this, c.indexBuffer.Get(), static_cast<std::uint32_t>(c.indices.size()),
                              asset.meshes[c.mesh], !c.cutout);
    // The inputs point at the geometry inside the candidate. That is sound because candidates does
    // not grow any more after the loop above.
    const auto inputs = bottomInputs(&c.geometry, flags);
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO sizes{};
    dxr.device->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &sizes);
    c.resultSize = sizes.ResultDataMaxSizeInBytes;
    c.scratchSize = sizes.ScratchDataSizeInBytes;
    uncompacted += c.resultSize;
  }
  submitAndWait();
  releaseComVector(uploadStaging);
  // The budget is all or nothing: past it no mesh gets a rest, even if some would have fitted.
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
    // Every build has scratch memory of its own, so the builds need no barriers between them and
    // may overlap on the GPU.
    createBuffer(s, std::max<std::uint64_t>(c.scratchSize, 256), D3D12_HEAP_TYPE_DEFAULT,
                 D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "occluder rest BLAS scratch");
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build{};
    build.DestAccelerationStructureData = c.result->GetGPUVirtualAddress();
    build.Inputs = bottomInputs(&c.geometry, flags);
    build.ScratchAccelerationStructureData = s->GetGPUVirtualAddress();
    // The driver writes the compacted size of candidate k at byte 8k, so the third one lands at
    // byte 16 and the readback can be copied straight into a vector.
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC post{
        compactedSizes->GetGPUVirtualAddress() + 8 * k, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE};
    dxr.list->BuildRaytracingAccelerationStructure(&build, 1, &post);
    scratch.push_back(std::move(s));
  }
  // A null resource covers all unordered access, here the builds and the sizes they write, so the
  // copy below reads finished values.
  uavBarrier(nullptr);
  transitionResource(compactedSizes.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(compactedReadback.Get(), 0, compactedSizes.Get(), 0, sizeBytes);
  submitAndWait();
  releaseComVector(uploadStaging);
  releaseComVector(scratch);
  // A finished bottom level no longer needs its index buffer. Freeing them here lowers the peak
  // before the compacted copies are allocated.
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
    // A copy is made only when it is really smaller: 10 MiB built and 6 MiB compacted is copied,
    // while a size of 0 or an equal size keeps the original.
    if (compacted[k] > 0 && compacted[k] < c.result->GetDesc().Width) {
      createBuffer(kept[k], compacted[k], D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE,
                   true, "occluder rest BLAS (compacted)");
      dxr.list->CopyRaytracingAccelerationStructure(kept[k]->GetGPUVirtualAddress(), c.result->GetGPUVirtualAddress(),
                                                    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
    }
  }
  uavBarrier(nullptr);
  // The uncompacted results are the sources of the copies and are released below, so the copies
  // must have finished.
  submitAndWait();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // An empty entry means that no compaction took place. Filling it keeps one bottom level per
    // candidate in the same order, which the lookup through candidateOf relies on; the release at
    // the start made the list empty for the same reason.
    if (!kept[k]) kept[k] = candidates[k].result;
    candidates[k].result.Reset();
    shadowScenes.keepOccluderRestBlas(kept[k]);
  }
  for (const auto& [instance, blas] : shadowScenes.shadowGlassInstances()) {
    const std::uint32_t m = meshOfInstance(asset, instance);
    if (m >= candidateOf.size() || candidateOf[m] < 0) continue;
    ID3D12Resource* rest = shadowScenes.occluderRestBlasList()[static_cast<std::size_t>(candidateOf[m])].Get();
    // The third value records the bottom level the instance uses now; rebuildShadowGlassScene
    // compares it later to notice that the instance has changed its shape.
    shadowScenes.addOccluderRestInstance(
        {instance, rest->GetGPUVirtualAddress(), sceneInstances.current(instance, accelerationScenes).AccelerationStructure});
  }
  // The top level built by buildShadowCullScene does not contain the rest yet, so it is built
  // again with both groups.
  rebuildShadowGlassScene();
  platform::writeLogLine("OPAQUE OCCLUDER rest meshes=" + platform::formatUInt(candidates.size()) +
                         " instances=" + platform::formatUInt(shadowScenes.occluderRestInstances().size()) +
                         " uncompacted_mb=" + platform::formatUInt(uncompacted >> 20) +
                         " mb=" + platform::formatUInt(shadowScenes.occluderRestBytes() >> 20) +
                         " ms=" + platform::formatGeneral(millisecondsSince(start)));
}

// Acts only on a change of state. Entering water drops the glass top level at once but merely
// queues the transparent kernels; updateWaterShadowKernels makes the switch when they are ready.
// Leaving undoes a switch that took place and builds the glass scene again.
void Renderer::setViewerWaterShadows(bool inWater) {
  if (!shadowScenes.setViewerInWater(inWater)) return;
  platform::writeLogLine(std::string("WATER SHADOWS viewer=") + (inWater ? "1" : "0") +
                         " transparent_mode=" + (kernelSets_.transparentShadows() ? "1" : "0") +
                         " allowed=" + (emitters.transparentShadowsAllowed() ? "1" : "0"));
  if (inWater) {
    if (shadowScenes.dropGlassTlas()) platform::writeLogLine("SHADOW CULL off reason=viewer-water");
    // The queue is needed only when the plain kernels are in use, transparent shadows are allowed
    // and emitter sampling is set up; a scene that already traces with the transparent set has
    // nothing to wait for.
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
  // If the viewer leaves before the switch was made, the plain kernels are still in use and the
  // history can stay.
  if (shadowScenes.waterShadowKernelsOn()) {
    selectShadowKernels(false);
    // The emitters' state must change before the upload, since the header is made from it;
    // otherwise the kernels and the header would disagree about the shadow mode.
    emitters.leaveWaterKernels();
    uploadEmitterHeader();
    shadowScenes.waterKernelsSwitchedOff();
    accumulation_.dropHistory();
  }
  // The new viewer state was stored at the top, so the rebuild no longer takes its in-water exit.
  if (!shadowScenes.shadowGlassInstances().empty()) rebuildShadowGlassScene();
}

// Carries out the switch that setViewerWaterShadows asked for, and returns without effect when
// none is pending.
void Renderer::updateWaterShadowKernels() {
  if (!shadowScenes.waterShadowSwitchPending()) return;
  // Interactive frames go on with the plain kernels until the background compile is done, so
  // entering water does not stall the view. A high-quality frame does not wait for this file to be
  // ready.
  if (!request_.highQualityFrame && !isPipelineReady(kernelSets_.folder() / "ray-shadow.dxil")) return;
  if (kernelSets_.deltaPipeline() && !isPipelineReady(kernelSets_.folder() / "ray-delta-shadow.dxil")) return;
  shadowScenes.takeWaterSwitch();
  emitters.enterWaterKernels();
  selectShadowKernels(true);
  uploadEmitterHeader();
  shadowScenes.waterKernelsSwitchedOn();
  // The samples so far were traced with the plain shadow kernels and must not be averaged with
  // those of the new set.
  accumulation_.requestRestart(true);
  platform::writeLogLine("WATER SHADOWS switched transparent kernels on");
}

void Renderer::selectShadowKernels(bool transparent) {
  const std::filesystem::path& folder = kernelSets_.folder();
  rayPipeline = loadPipeline(folder / (transparent ? "ray-shadow.dxil" : "ray.dxil"));
  if (kernelSets_.deltaPipeline())
    kernelSets_.setDeltaPipeline(loadPipeline(folder / (transparent ? "ray-delta-shadow.dxil" : "ray-delta.dxil")));
  // Kernels held for the optional features belong to the shadow mode they were loaded for.
  // Clearing the slots makes each feature select its kernels again under the new mode.
  kernelSets_.clearFeatureSlots();
  kernelSets_.setShadowMode(transparent);
}

// -------------------------------------------------------------------------------------------------
// The renderer's sky step: the environment (the scene's own, a baked daylight sky or a uniform sky
// colour, chosen by the lighting's sky mode) and the clouds, with what they need of the renderer.

SkyUpload Renderer::skyUpload() {
  // The returned function holds this renderer's pointer and must not outlive it. It uploads
  // through the renderer's staging list, so the usual wait applies before that memory is released.
  return [this](ComPtr<ID3D12Resource>& out, const void* bytes, std::uint64_t size, const char* label,
                std::source_location location) { uploadViaStaging(out, bytes, size, label, location); };
}

// Made anew for each sky update, because it is a snapshot: the raw pointers and the high-quality
// flag describe the present frame, and the callbacks hold the renderer.
CloudHost Renderer::cloudHost() {
  CloudHost host;
  host.device = device.Get();
  host.list = commandList.Get();
  host.queue = queue.Get();
  host.kernelFolder = &kernelSets_.folder();
  host.sceneBounds = &sceneInstances.sceneBounds();
  host.highQuality = request_.highQualityFrame;
  // The renderer's address serves purely as a number that tells one owner from another.
  host.vramOwner = reinterpret_cast<std::uintptr_t>(this);
  host.staging = &uploadStaging;
  // Slots are counted from the start of the renderer's unordered-access range, not from the start
  // of the heap.
  host.viewSlot = [this](std::uint32_t slot) {
    return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + slot);
  };
  host.upload = skyUpload();
  host.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                             D3D12_RESOURCE_STATES state, bool uav, const char* label) {
    createBuffer(out, size, heapType, state, uav, label);
  };
  host.transition = [this](ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    transitionResource(resource, before, after);
  };
  host.dropHistory = [this] { accumulation_.dropHistory(); };
  // Sends what has been recorded, waits, and opens the list again, so a caller can use finished
  // results and go on recording.
  host.finishList = [this] {
    submitAndWait();
    resetCommandList();
  };
  return host;
}

// Records both uploads on the open list and leaves the submission to the caller. The texels and
// the table are also passed on in CPU form next to their buffers.
void Renderer::installSceneEnvironment(const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                       std::int32_t importance) {
  ComPtr<ID3D12Resource> map;
  ComPtr<ID3D12Resource> table;
  uploadViaStaging(table, alias.data(), alias.size() * sizeof(std::uint32_t), "environment importance table");
  uploadViaStaging(map, texels.data(), texels.size() * sizeof(float), "environment map");
  adoptSceneEnvironment(std::move(map), std::move(table), texels, alias, importance);
}

void Renderer::adoptSceneEnvironment(ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> table,
                                     const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                     std::int32_t importance) {
  skyEnvironment.adoptScene(std::move(map), std::move(table), texels, alias, importance);
}

// Tries the cheapest way first: the GPU cloud bake, a remembered environment, the one already
// current, a bake on a task, and last a bake on the spot. The key made from the settings and the
// mode decides whether the current environment still fits.
void Renderer::updateEnvironmentForSky(const LightingSettings& settings) {
  const std::int32_t mode = skyModeOf(settings);
  const SkyKey key = skyKeyFor(settings, mode);
  const bool cloudy = skyCloudsActive(settings);
  const CloudHost host = cloudHost();

  // The GPU cloud bake takes the cloudy sky when it can; leaving it hands the sky back to the steps
  // below, which then bake again.
  if (cloudy && clouds.bakeGpu(host, skyEnvironment, settings, key, key != skyEnvironment.key())) return;
  if (clouds.gpuBakeDone()) clouds.dropGpuState(host, skyEnvironment);

  // A remembered environment is made current without a bake.
  if (key != skyEnvironment.key() && skyEnvironment.recall(key)) {
    clouds.skyChanged();
    requestAccumulationRestart();
  }
  if (key == skyEnvironment.key()) {
    clouds.update(host, skyEnvironment, settings, cloudy);
    return;
  }

  // While the lighting moves, the cloudless daylight sky is baked on a task and the previous
  // environment stays in use until the task's result is ready.
  if (request_.transientLighting && mode == 1 && !cloudy) {
    // The key stays unequal while the task runs, so each later frame comes back here and asks
    // again; accumulation restarts in the frame that receives the result.
    if (skyEnvironment.pollTransientBake(settings, mode, key, host.upload)) requestAccumulationRestart();
    return;
  }

  skyEnvironment.bake(settings, mode, key, cloudy, !request_.transientLighting, host.upload);
  // The clouds are told of the new sky before their own update below, so that the update works
  // from the environment just baked.
  clouds.skyChanged();
  requestAccumulationRestart();
  clouds.update(host, skyEnvironment, settings, cloudy);
}

// -------------------------------------------------------------------------------------------------
// The frame's steps for the light cache, the NEE visibility cache, caustics and the energy correction
// of the reconstruction: whether each runs, their kernels, the light cache's cap level, restarts and
// reset; the begin passes before the trace (with the bindings recorded again after the NEE visibility
// begin pass), the caustic photons, the resolve passes after the trace; the energy passes after the
// reconstruction with their blend-frame rules, and the depth match of a still image.

namespace {
namespace renderer_lights_local {

// The render elements whose final renders keep the NEE visibility cache: Beauty, Lighting, GI,
// Reflection, Refraction, Self-illumination and Specular.
bool lightElement(std::int32_t element) {
  return element == 0 || (element >= 2 && element <= 6) || element == 12;
}

}  // namespace renderer_lights_local
}  // namespace

// The counterpart of cloudHost for the cache and caustic passes. The folder is copied, while the
// device, the list and the renderer behind the callbacks are borrowed, so it is made afresh for
// each use.
cache_passes::PassHost Renderer::passHost() {
  cache_passes::PassHost host;
  host.device = device.Get();
  host.list = commandList.Get();
  host.kernelFolder = kernelSets_.folder();
  host.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                             D3D12_RESOURCE_STATES state, bool uav, const char* label) {
    createBuffer(out, size, heapType, state, uav, label);
  };
  host.traceSlot = [this](std::uint32_t index) {
    return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + index);
  };
  host.upload = updateConstantBuffer;
  return host;
}

// Must run before recordCacheBeginPasses, which acts on frame.lightCacheOn, and after the frame's
// path depth and idle state are settled, since both enter the decision. The cap level and the on
// state are cleared first so that every early exit leaves the cache off.
void Renderer::chooseLightCache(FrameDecisions& frame, const LightingSettings& settings, bool allowed) {
  lightCache.setCapLevel(0);
  frame.lightCacheOn = false;
  const std::uint32_t finalDepth = finalPathDepth(settings.pathDepth);
  // Reserved for moving single-view frames of the full image that trace less deep than the final
  // render: with a final depth of 8 and a frame depth of 3 the test holds, with 8 and 8 it does
  // not.
  const bool navFrame = allowed && switches_.liveHistory && switches_.navLightCache && switches_.idleFinalDepth && request_.navigationLightCacheGate &&
                        !frame.finalDepthFrame && !frame.highQuality && !frame.idle && frame.panoramaMode == 0 &&
                        stills_.elements().selected == 0 && finalDepth > frame.pathDepth;
  const bool pastLimit = lightCache.pastSampleLimit(accumulation_.sampleCount());
  const bool wanted =
      allowed && (navFrame || (lightCache.active(frame.idle, request_.highQualityFrame, stills_.elements().selected) && !pastLimit));
  bool on = false;
  // The tests run from cheap to costly: a frame that does not want the cache, or lacks its
  // kernels, allocates nothing.
  if (wanted && frame.recording) on = selectLightCacheKernels(0, frame.highQuality) && lightCache.ensureResources(passHost());
  const bool navOn = on && navFrame;

  // Restarts: the navigation state outside idle frames, the on/off state unless the limit ended it.
  const LightCache::Turn turn = lightCache.turn(on, navOn, pastLimit, frame.idle);
  if (turn.navigationRestart) restartAccumulation(frame, "nav-light-cache");
  if (turn.restart) restartAccumulation(frame, "light-cache");
  if (!on) return;

  frame.lightCacheOn = true;
  if (navOn) {
    // The cap is the frame's own depth, 3 in a frame of depth 3, while the depth in the trace
    // bindings is set to 0.
    lightCache.setCapLevel(frame.pathDepth);
    traceBindings_.usePathDepth(0);
  } else if (frame.highQuality && lightCache.settings().finalsEnabled) {
    lightCache.setCapLevel(static_cast<std::uint32_t>(lightCache.settings().hardCap));
  }
  frame.lightCacheNavigation = navOn;
  const KernelFamilySlot* slot = &lightCache.kernelSlot(0);
  // Read after the possible restarts above, so the sample count is the one this frame will really
  // trace.
  if (accumulation_.sampleCount() > 1 && selectLightCacheKernels(1, frame.highQuality)) slot = &lightCache.kernelSlot(1);
  kernelChoice_.use(*slot);
  if (frame.settingsChanged || frame.objectMoved || frame.historyInvalid || frameCameraState_.materialsUploaded() || frameCameraState_.lightsRebuilt()) {
    lightCache.requestReset();
  }
}

// High-quality frames need a lighting element and no denoiser; idle frames need their switch and
// the full image; other frames do without. A frame that is both high-quality and idle follows the
// idle rule. The resources are checked last, so nothing is allocated for a frame that is ruled out
// earlier.
bool Renderer::neeVisibilityActive(const FrameDecisions& frame) {
  if (!neeVisibility.settings().enabled || !frame.recording) return false;
  if (frame.highQuality && !frame.idle) {
    return renderer_lights_local::lightElement(stills_.elements().selected) && !denoiserEnabled() &&
           neeVisibility.ensureResources(passHost());
  }
  return frame.idle && switches_.idleNeeVisibility && stills_.elements().selected == 0 &&
         neeVisibility.ensureResources(passHost());
}

// Decides on the visibility cache as well as recording: the flag set here steers its begin and
// resolve passes, and the option bit tells the trace kernels, so this has to come before the
// option word is used.
void Renderer::recordCacheBeginPasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  frame.neeVisibilityOn = neeVisibilityActive(frame);
  if (frame.neeVisibilityOn) frame.optionWord |= kernels::kOptionNeeVisibility;
  if (frame.lightCacheOn) lightCache.recordBegin(passHost(), frame.settings.exposure);
}

void Renderer::recordNeeVisibilityBegin(FrameDecisions& frame) {
  // The cache starts over with the first sample of an accumulation (a banded sample: with its first band).
  if (!frame.neeVisibilityOn || accumulation_.sampleCount() != 1 || (frame.banded() && frame.bandFirstRow != 0)) return;
  neeVisibility.recordPass(commandList.Get(), true);
  recordBindings(frame, false);
}

// Runs after the trace on the same list. The first resolve pass to run replaces the trace's
// bindings, which is why they are recorded again at the end, and why a frame without either cache
// returns early.
void Renderer::recordCacheResolvePasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  if (!frame.lightCacheOn && !frame.neeVisibilityOn) return;
  if (frame.lightCacheOn) lightCache.recordResolve(passHost(), frame.settings.exposure);
  if (frame.neeVisibilityOn) neeVisibility.recordPass(commandList.Get(), false);
  // The passes after these (the idle display, the present copy) read the frame's shared bindings.
  recordBindings(frame, false);
}

// The record borrows the renderer's instance tables and captures the renderer, so it is good for
// this one call.
bool Renderer::causticsActive() {
  CausticInstances instances;
  instances.count = sceneInstances.count();
  instances.meshes = &sceneInstances.instanceMeshes();
  instances.meshBoxes = &sceneInstances.meshBoxes();
  instances.desc = [this](std::uint32_t i) { return sceneInstances.current(i, accelerationScenes); };
  return caustics.active(causticsSettings().enabled, instances);
}

// Returns true when every pipeline needed is loaded. False means that caustics are left out of
// this frame: for good under this key when a file is missing, or until a later call when
// compilation is still under way.
bool Renderer::selectCausticKernels(bool finalRender) {
  namespace fs = std::filesystem;
  Caustics::Kernels& kernels = caustics.kernels();
  // 1. The key: a change releases the trace, delta and photon pipelines (the clear one stays).
  const std::int32_t key = kernelSets_.familyKey();
  KernelFamilySlot& slot = kernels.slot;
  // The whole slot is replaced, including its missing flag, so a new kernel family gets its own
  // search for files.
  if (key != slot.key) {
    slot = KernelFamilySlot{};
    slot.key = key;
  }
  // 2.
  const bool useDelta = kernelSets_.deltaPipeline() != nullptr;
  // The usual case, without touching the disk. If the delta pipeline has come into use since, its
  // slot is empty and the steps below run again.
  if (slot.main && slot.secondMain && (!useDelta || slot.delta) && kernels.clear) return true;
  // A missing file is searched for and reported once per key, not in every frame.
  if (slot.missing) return false;
  // 3, 4. Every file of the list, in order: main, photons, delta when used, clear.
  const std::string shadow = kernelSets_.transparentShadows() ? "-shadow" : "";
  const std::string main = "ray" + shadow + "-ld-caus.dxil", delta = "ray-delta" + shadow + "-ld-caus.dxil";
  const fs::path& folder = kernelSets_.folder();
  std::vector<fs::path> files{kernelSets_.resolved(folder / main),
                              kernelSets_.resolved(folder / "caustic-photons.dxil")};
  if (useDelta) files.push_back(kernelSets_.resolved(folder / delta));
  files.push_back(folder / "caustic-clear.dxil");
  // The twin is optional: its absence does not fail the selection, it only leaves twinAvailable
  // false.
  const fs::path twin = gpu::withKernelSuffix(files[0], "-hmr");
  kernels.twinAvailable = kernelChoice_.hmrWanted() && gpu::isKernelFilePresent(twin);
  for (const fs::path& file : files) {
    if (!gpu::isKernelFilePresent(file)) {
      slot.missing = true;
      platform::writeErrorLine("CAUSTICS kernels missing (" + platform::logSafe(file.filename().string()) +
                               "): caustics are not rendered");
      return false;
    }
  }
  // 5. Ready: a final render waits; else the registry must hold them (a registry that does not serve
  // this renderer would never finish a background compile: those are loaded here).
  const std::vector<fs::path> bases{folder / main, folder / "caustic-photons.dxil", folder / delta};
  const std::size_t used = useDelta ? 3 : 2;
  const auto ready = [&] {
    for (std::size_t i = 0; i < used; ++i) {
      if (!isPipelineReady(bases[i])) return false;
    }
    return true;
  };
  const bool wait = finalRender || !kernelSets_.registryServes(device.Get());
  if (!wait && !ready()) {
    std::vector<fs::path> queued{files[0]};
    if (kernels.twinAvailable) queued.push_back(twin);
    // Adds the photon kernel and, when used, delta: with delta the files are main, photons, delta,
    // clear and entries 1 and 2 are taken; without it, entry 1 alone. The clear kernel is not
    // queued but loaded directly below.
    queued.insert(queued.end(), files.begin() + 1, files.begin() + static_cast<std::ptrdiff_t>(used));
    gpu::PipelineRegistry::enqueue(queued, 2, 0);
    // Asked again because the queue may already have the kernels; if not, the frame goes on
    // without caustics.
    if (!ready()) return false;
  }
  // 6.
  slot.main = loadPipeline(bases[0]);
  slot.secondMain = loadPipeline(bases[1]);
  if (useDelta) slot.delta = loadPipeline(bases[2]);
  if (!kernels.clear) kernels.clear = loadComputePipeline("caustic-clear.dxil");
  platform::writeLogLine("CAUSTICS kernels " + platform::logSafe(files[0].filename().string()) + (useDelta ? " + delta" : ""));
  return true;
}

// Settles caustics for the frame ahead of the trace. A failure at any step turns them off for this
// frame rather than delaying it, and the change of state restarts the accumulation.
void Renderer::chooseCaustics(FrameDecisions& frame, bool highQuality) {
  // 1. A moved object moves the generators' spheres.
  if (frame.objectMoved) caustics.objectMoved();
  // 2. On when generators, kernels and (when wanted) the material-record twin are there.
  bool on = causticsActive() && selectCausticKernels(highQuality);
  const Caustics::Kernels& kernels = caustics.kernels();
  if (on && kernels.twinAvailable && !hmrTwin(kernels.slot.main.Get(), highQuality)) on = false;
  const CausticsSettings sw = causticsSettings();
  // 4. Restarts.
  if (caustics.turn(on, kernelChoice_.familyOn(KernelChoice::Family::caustics), {sw.enabled, sw.quality})) {
    restartAccumulation(frame, "caustics");
  }
  kernelChoice_.turnFamily(KernelChoice::Family::caustics, on);
  frame.causticsOn = on;
  if (!on) return;
  // 3. The caustic kernels (the section plane's clip block, filled before, cuts their rays); fog and aerial perspective are left out.
  kernelChoice_.use(kernels.slot);
  if (frame.fogOn) {
    // Shared by all renderers in the process, so the note appears once.
    static bool logged = false;
    if (!logged) {
      logged = true;
      platform::writeLogLine("CAUSTICS fog / aerial perspective off while caustics are on");
    }
    frame.fogOn = false;
  }
}

void Renderer::recordFrameCaustics(FrameDecisions& frame) {
  if (!frame.recording || !frame.causticsOn) return;
  // photons points at this local record and at the host's light list, so both must stay alive
  // until recordPhotons has returned.
  LightingSettings effective;
  effectiveLightingSettings(effective, frame.settings);
  CausticPhotonFrame photons;
  photons.settings = &effective;
  photons.lights = &lights.hostLightList();
  photons.sceneBounds = sceneInstances.sceneBounds();
  photons.quality = causticsSettings().quality;
  photons.sampleIndex = accumulation_.sampleCount();
  photons.frameNumber = static_cast<std::uint32_t>(accumulation_.jitterIndex());
  photons.keepGrid = frame.midPass;
  // A moving frame in which nothing but the camera changed since the frame before (no light, sun, sky,
  // material, texture or object change, no restart for another reason) may keep the last photons;
  // resting, idle, high-quality and video frames shoot their own.
  photons.cameraOnly = frame.moving && frame.cameraMoved && frame.restartReason == "camera" && !frame.settingsChanged &&
                       !frame.objectMoved && !frame.texturesImproved && !frame.skyBaked && !frameCameraState_.lightsRebuilt() &&
                       !frameCameraState_.materialsUploaded() && !frame.idle && !frame.resting && !frame.highQuality && !request_.videoExporting;
  caustics.recordPhotons(passHost(), photons);
  // The passes ran on their own pipelines: the trace's goes back.
  if (ID3D12PipelineState* primary = kernelChoice_.primaryKernel()) commandList->SetPipelineState(primary);
}

bool Renderer::rrDepthMatchActive() const { return rrEnergy.depthMatchActive(request_.interactivePerformance); }

// Checks that the match is active before it averages the samples; matchRrDepthGains makes no such
// check and passes on even an empty mean.
void Renderer::rrDepthMatch(const std::vector<std::array<float, 21>>& samples, std::uint32_t pathDepth, float exposure) {
  // 1.
  if (!rrDepthMatchActive()) return;
  matchRrDepthGains(rrStoppedMean(samples), pathDepth, exposure);
}

void Renderer::matchRrDepthGains(std::optional<double> mean, std::uint32_t pathDepth, float exposure) {
  rrEnergy.matchDepthGains(mean, pathDepth, exposure);
}

// Keeps the correction's blend in step with the frame. Start comes before stop: the conditions
// that start a blend also make the stop test false, so a blend begun here survives this call.
void Renderer::noteRrEnergyFrame(const FrameDecisions& frame, bool finalDepthChanged, bool restOnly) {
  const bool resting = restOnly && !switches_.rrEnergyRest;
  // The move to rest final depth with the history kept blends the correction out over 12 passes.
  static const bool keepStillHistory =
      platform::environmentValue("HALVANE_RR_KEEP_STILL_HISTORY").value_or("") != "0";
  if (finalDepthChanged && restOnly && keepStillHistory && frame.dlssRr && !frame.cameraChanged &&
      !frame.settingsChanged && !frame.objectMoved) {
    if (!switches_.rrEnergyRest && dlssRrUsedPrevious()) rrEnergy.startBlendOut();
  }
  // A blend goes on only through resting frames with ray reconstruction in which the camera, the
  // objects and the settings stayed put.
  if (!(resting && frame.dlssRr) || frame.cameraChanged || frame.objectMoved || frame.settingsChanged) {
    rrEnergy.stopBlend();
  }
  rrEnergy.setResting(resting);
}

// Runs after the reconstruction and corrects its output. A missing evaluation or a reset history
// ends the blend even when no pass follows, so that test stands before the early returns.
void Renderer::recordFrameRrEnergy(const FrameDecisions& frame, bool evaluated, bool historyReset) {
  if (!evaluated || historyReset) rrEnergy.stopBlend();
  if (!evaluated || !request_.interactivePerformance || !rrEnergy.settings().enabled || frame.highQuality) return;
  // No value means that nothing is to be recorded for this frame; otherwise the value says whether
  // the passes start over.
  const std::optional<bool> reset = rrEnergy.passSetReset(historyReset);
  if (!reset) return;
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  // The passes read the reconstruction's inputs and work on the upscaler's output, so each of
  // these has to exist.
  if (rrEnergy.missing() || !upscaler_->output() || !rr || !rr->inputsHeap() || !rr->feature()) return;
  const auto [outW, outH] = frameOutputSize();
  const RrEnergyTarget target{rr->inputsHeap(), upscaler_->output(), outW, outH};
  // The set counts as recorded only if the passes really went onto the list; after a failure the
  // next frame meets the same state again.
  if (rrEnergy.record(passHost(), target, frame.traceWidth, frame.traceHeight, *reset, traceBindings_.rendererPathDepth(),
                      frame.cameraMoved)) {
    rrEnergy.passSetRecorded();
  }
}
